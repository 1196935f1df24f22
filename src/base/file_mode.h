#pragma once
// Directories and files that belong to the service alone, whatever the process's umask.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base {

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// Directories above a private tree: they may hold other paths (the socket's directory), so others may pass.
inline constexpr mode_t kSharedDirMode = 0755;

// mkdir -p, with one rule for every caller: the path is cleaned first (a trailing "/" or a "//" changes nothing);
// an existing directory, or a link to one, is left as it is, also one that someone else makes meanwhile; anything
// else in the way fails with ENOTDIR. The error names the element: "mkdir /a/b: permission denied".
// Every directory it creates at or below `top` gets `mode` exactly; one above `top` gets kSharedDirMode.
// An empty `top` makes every created directory one of the tree.
[[nodiscard]] Status MkdirAll(std::string_view dir, mode_t mode, std::string_view top = {});
// The same walk, but each directory it creates gets `mode` as the process's umask leaves it (mkdir(2)'s own rule):
// for a directory the service shares with the rest of the host, such as the socket's.
[[nodiscard]] Status MkdirAllUmasked(std::string_view dir, mode_t mode);

// The regular file open on fd with group or other permission bits gets kPrivateFileMode; the result is its old
// permission bits then, nullopt when nothing was changed (no regular file, or already private).
[[nodiscard]] Result<std::optional<mode_t>> TightenFileMode(int fd, std::string_view path);
// The same for the file at `path`; nullopt too when there is none.
[[nodiscard]] Result<std::optional<mode_t>> TightenFileMode(std::string_view path);

// "0644"
std::string ModeText(mode_t mode);

}  // namespace sv::base
