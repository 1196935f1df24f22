#pragma once
// Where a held message lives in the storage tree: root/h[0:2]/h[2:4]/h.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::helpers {

inline constexpr size_t kHashSize = 36;

// root/hash[0:2]/hash[2:4]; a hash shorter than 36 bytes fails.
base::Result<std::string> BuildDirPath(std::string_view root, std::string_view hash);
// root/hash[0:2]/hash[2:4]/hash
base::Result<std::string> BuildFilePath(std::string_view root, std::string_view hash);

// Whether an element equals s byte for byte.
bool SliceContainsString(const std::vector<std::string>& list, std::string_view s);

}  // namespace sv::helpers
