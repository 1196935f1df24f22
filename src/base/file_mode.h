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

// mkdir -p. Every directory it creates at or below `top` gets `mode` exactly; one above `top` gets kSharedDirMode.
// An empty `top` makes every created directory one of the tree. Existing directories are left as they are (also
// one that another thread makes meanwhile); an existing element that is no directory fails with ENOTDIR. The error
// names the element: "mkdir /a/b: permission denied".
[[nodiscard]] Status MkdirAll(std::string_view dir, mode_t mode, std::string_view top = {});

// The regular file open on fd with group or other permission bits gets kPrivateFileMode; the result is its old
// permission bits then, nullopt when nothing was changed (no regular file, or already private).
[[nodiscard]] Result<std::optional<mode_t>> TightenFileMode(int fd, std::string_view path);
// The same for the file at `path`; nullopt too when there is none.
[[nodiscard]] Result<std::optional<mode_t>> TightenFileMode(std::string_view path);

// "0644"
std::string ModeText(mode_t mode);

}  // namespace sv::base
