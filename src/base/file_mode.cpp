/*
 * Creates directory trees and narrows file permissions. Both public directory calls clean the path
 * and share one recursive walk, which makes parents before children and decides each new
 * directory's mode. The tightening calls inspect and change an open descriptor, so the file
 * checked is the file changed.
 */
#include "base/file_mode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "base/path.h"
#include "base/unique_fd.h"

namespace sv::base {

namespace {

// Purely textual, hence the need for cleaned paths. The byte after the prefix must be "/", so
// "/a/bc" is not within "/a/b".
bool within(std::string_view path, std::string_view top) {
    if (top.empty() || path == top) return true;
    if (top == "/") return !path.empty() && path.front() == '/';
    return path.size() > top.size() && path.substr(0, top.size()) == top && path[top.size()] == '/';
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `top` is nullopt for the umask's modes.
Status mkdirAll(const std::string& dir, mode_t mode, const std::optional<std::string>& top) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Ok();
        return Fail(PathError("mkdir", dir, ENOTDIR));
    }
    const size_t slash = dir.rfind('/');
    // Parents come first; the recursion ends at an existing directory, below "/" or at a name
    // without a slash.
    if (slash != std::string::npos && slash > 0) SV_TRY(mkdirAll(dir.substr(0, slash), mode, top));
    const mode_t want = !top || within(dir, *top) ? mode : kSharedDirMode;
    if (::mkdir(dir.c_str(), want) != 0) {
        // Saved before isDir(), whose stat may overwrite errno.
        const int e = errno;
        // Made meanwhile by someone else: theirs to set up.
        if (e == EEXIST && isDir(dir)) return Ok();
        return Fail(PathError("mkdir", dir, e));
    }
    // The umask may have taken bits away.
    if (top && ::chmod(dir.c_str(), want) != 0) return Fail(PathError("chmod", dir, errno));
    return Ok();
}

}  // namespace

Status MkdirAll(std::string_view dir, mode_t mode, std::string_view top) {
    // An empty top is passed on as an empty string, which within() takes as covering everything;
    // nullopt would mean the umask's modes instead.
    return mkdirAll(CleanPath(dir), mode, top.empty() ? std::string() : CleanPath(top));
}

Status MkdirAllUmasked(std::string_view dir, mode_t mode) { return mkdirAll(CleanPath(dir), mode, std::nullopt); }

Result<std::optional<mode_t>> TightenFileMode(int fd, std::string_view path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
    // 077 selects the group and other bits: 0640 leaves 040 and is tightened, 0700 leaves 0 and
    // stays.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return std::optional<mode_t>();
    if (::fchmod(fd, kPrivateFileMode) != 0) return Fail(PathError("chmod", path, errno));
    return std::optional<mode_t>(st.st_mode & 07777);
}

Result<std::optional<mode_t>> TightenFileMode(std::string_view path) {
    const std::string p(path);
    // Non-blocking: a FIFO at the path must not hold the start.
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<mode_t>();
        return Fail(PathError("open", p, errno));
    }
    return TightenFileMode(fd.get(), p);
}

std::string ModeText(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)); }

}  // namespace sv::base
