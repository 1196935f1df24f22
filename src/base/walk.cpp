/*
 * Walks a tree depth first, handing each path with its lstat result or error to a visitor. Walk
 * examines the root, then the recursive helper lists a directory, calls the visitor and descends.
 * The visitor's status steers it: a failure unwinds every level, Ok after an error skips that
 * path.
 */
#include "base/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/os_error.h"
#include "base/path.h"

namespace sv::base {

namespace {

std::string baseName(std::string_view path) {
    const std::string cleaned = CleanPath(path);
    const size_t slash = cleaned.rfind('/');
    // "/" is returned whole, since cutting after its slash would leave an empty name; "a/b" gives
    // "b".
    if (slash == std::string::npos || cleaned == "/") return cleaned;
    return cleaned.substr(slash + 1);
}

Result<FileInfo> lstatPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
    return FileInfo{baseName(path), st.st_mode};
}

Status walk(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
    // lstat describes a link itself, so a link to a directory ends here as a leaf.
    if (!info.IsDir()) return fn(path, &info, nullptr);

    auto names = ReadDirNames(path);
    if (!names) {
        // The visitor decides; the directory's contents are not visited either way.
        return fn(path, &info, &names.error());
    }
    if (auto st = fn(path, &info, nullptr); !st) return st;

    for (const auto& name : *names) {
        const std::string child = JoinPath({path, name});
        auto childInfo = lstatPath(child);
        if (!childInfo) {
            // An entry removed since the listing arrives here as an lstat error.
            if (auto st = fn(child, nullptr, &childInfo.error()); !st) return st;
            continue;
        }
        if (auto st = walk(child, *childInfo, fn); !st) return st;
    }
    return Ok();
}

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(PathError("open", path, errno));
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            // Saved before closedir can overwrite errno.
            err = errno;
            break;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    if (err != 0) return Fail(PathError("readdirent", path, err));
    std::sort(names.begin(), names.end());
    return names;
}

Status Walk(const std::string& root, const WalkFunc& fn) {
    auto info = lstatPath(root);
    // With an unreadable root the visitor's answer is the whole result, so its Ok makes the walk
    // succeed.
    if (!info) return fn(root, nullptr, &info.error());
    return walk(root, *info, fn);
}

}  // namespace sv::base
