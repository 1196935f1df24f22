#pragma once
// Where a held message lives in the storage tree: root/h[0:2]/h[2:4]/h.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::helpers {

inline constexpr size_t kHashSize = 36;

// Whether s is the 36-character text form of an identifier: hex digits, dashes at 8, 13, 18 and 23. Only such a
// text may become a path under the storage root or be looked up as a held message.
constexpr bool IsEmailID(std::string_view s) {
    if (s.size() != kHashSize) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// root/hash[0:2]/hash[2:4]; anything but an identifier (IsEmailID) fails, and nothing is touched.
base::Result<std::string> BuildDirPath(std::string_view root, std::string_view hash);
// root/hash[0:2]/hash[2:4]/hash
base::Result<std::string> BuildFilePath(std::string_view root, std::string_view hash);

// Whether an element equals s byte for byte.
bool SliceContainsString(const std::vector<std::string>& list, std::string_view s);

}  // namespace sv::helpers
