/*
 * Keeps a second service off a storage root by means of an advisory flock on a file inside it. The
 * lock is the flock, not the file's existence: the kernel drops it when the holder's descriptor is
 * closed or its process dies, so a leftover file blocks nobody. The pid in the file serves only
 * the message shown to a refused service.
 */
#include "cmd/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/file.h"
#include "base/file_mode.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/strings.h"

namespace sv::cmd {

namespace {

// The pid the holder wrote, "unknown" when there is none to read (it may be writing it right now).
std::string holderPid(const std::string& path) {
    auto text = base::ReadFile(path);
    if (!text) return "unknown";
    const std::string_view t = base::TrimSpace(*text);
    long pid = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
    // The whole trimmed text must be one positive number: "12\n" gives 12, while "", "12x" and
    // "-5" give "unknown".
    if (ec != std::errc() || end != t.data() + t.size() || pid <= 0) return "unknown";
    return std::to_string(pid);
}

}  // namespace

const base::Error& ErrRootInUse() {
    static const base::Error e("storage root is in use by another service");
    return e;
}

std::string RootLockPath(const std::string& root) { return base::JoinPath({root, ".lock"}); }

base::Result<base::UniqueFd> LockStorageRoot(const std::string& root) {
    if (auto st = base::MkdirAll(root, base::kPrivateDirMode, root); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to creat dir tree {}", root));
    }
    const std::string path = RootLockPath(root);
    // Without O_EXCL, because an existing file is normal. O_NOFOLLOW refuses a symbolic link in
    // its place, and O_CLOEXEC keeps executed programs from inheriting the descriptor and with it
    // the lock.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, base::kPrivateFileMode));
    if (!fd) {
        // Saved at once, since the calls that build the message may change errno.
        const int err = errno;
        return base::Fail(base::Wrap(base::PathError("open", path, err), "failed to lock storage root {}", root));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            return base::Fail(base::Wrapf(ErrRootInUse(), "{} is locked by pid {}: one service per storage root", path,
                                          holderPid(path)));
        }
        return base::Fail(base::Wrap(base::PathError("flock", path, err), "failed to lock storage root {}", root));
    }
    // A lock file left open to others by hand is made private like the rest of the root.
    if (auto st = base::TightenFileMode(fd.get(), path); !st) return base::Fail(st.error());
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Written only once the lock is held, so the holder's pid is not overwritten by a refused
    // process. Without the truncation, "56\n" written over "1234\n" would leave "56\n4\n".
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int err = errno;
        return base::Fail(base::Wrap(base::PathError("write", path, err), "failed to lock storage root {}", root));
    }
    return fd;
}

}  // namespace sv::cmd
