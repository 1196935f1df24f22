/*
 * Replaces a file's whole content so that readers opening its path get either the old content or
 * the new, never a mixture. FileReplacer::Open records the resolved path, mode and owner; each
 * Replace writes a temporary file, applies those recorded attributes, syncs it and renames it over
 * the target. A failure before the rename leaves the target as it was, and TempFile removes the
 * temporary.
 */
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace sv::base {

namespace {

// Removes the temporary file unless the rename took it.
struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(PathError("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
}

// The rename is on disk only once the directory is; a failure here changes nothing for the readers.
void syncDir(const std::string& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) (void)::fsync(d.get());
}

}  // namespace

Result<FileReplacer> FileReplacer::Open(std::string_view path) {
    const std::string p(path);
    // Nothing is written through this descriptor; opening for writing makes a file that the
    // process may not write fail here already.
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Fail(PathError("open", p, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", p, errno));
    char resolved[PATH_MAX];
    // With symbolic links resolved, the later rename replaces the file itself and not a link to
    // it.
    if (::realpath(p.c_str(), resolved) == nullptr) return Fail(PathError("realpath", p, errno));

    FileReplacer f;
    f.target_ = resolved;
    f.mode_ = st.st_mode & 07777;
    f.uid_ = st.st_uid;
    f.gid_ = st.st_gid;
    return f;
}

Status FileReplacer::Replace(std::string_view data) const {
    const auto slash = target_.rfind('/');
    const std::string dir = slash == 0 ? "/" : target_.substr(0, slash);
    // The temporary sits in the target's directory because rename cannot cross file systems:
    // "/d/a" gives "/d/.a.tmpXXXXXX", whose X's mkostemp fills in.
    TempFile tmp{target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".tmpXXXXXX"};
    UniqueFd fd(::mkostemp(tmp.path.data(), O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        tmp.path.clear();  // nothing was made
        return Fail(PathError("open", target_ + ".tmp", err));
    }

    if (auto st = writeAll(fd.get(), data, tmp.path); !st) return st;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", tmp.path, errno));
    if ((st.st_uid != uid_ || st.st_gid != gid_) && ::fchown(fd.get(), uid_, gid_) != 0) {
        return Fail(PathError("chown", tmp.path, errno));
    }
    // After the owner: a change of owner drops the set-id bits.
    if (::fchmod(fd.get(), mode_) != 0) return Fail(PathError("chmod", tmp.path, errno));
    // Must precede the rename, or a crash could leave the target's name on data that never reached
    // the disk.
    if (::fsync(fd.get()) != 0) return Fail(PathError("sync", tmp.path, errno));
    // release() gives up ownership first, so that the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return Fail(PathError("close", tmp.path, errno));
    if (::rename(tmp.path.c_str(), target_.c_str()) != 0) {
        return Fail(LinkError("rename", tmp.path, target_, errno));
    }
    tmp.keep = true;
    syncDir(dir);
    return Ok();
}

}  // namespace sv::base
