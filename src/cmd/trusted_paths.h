#pragma once
// The start-up check of the directories the service keeps its files under (base::CheckTrustedDir).
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace sv::cmd {

// The headline of the FATAL line that refuses such a directory.
inline constexpr std::string_view kUntrustedDirMsg = "refusing a directory another user could replace";

// The storage root and its spool: each, and every directory above them, root's or the service's own; the two
// themselves not writable by others even when sticky.
[[nodiscard]] base::Status CheckTrustedStorage(const config::StorageConfig& storage);
// The directory of the socket.
[[nodiscard]] base::Status CheckTrustedSocketDir(const std::string& socketPath);

}  // namespace sv::cmd
