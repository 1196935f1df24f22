/*
 * Checks the owner and mode of a directory and of the directories and links on the way to it.
 * CheckTrustedDir makes the path absolute and walks it itself, one element at a time from a stack,
 * with lstat at each step. A link's target goes onto the same stack, so the directories it leads
 * through are checked as well. The first element that breaks the ownership or mode rule ends the
 * walk with an error naming it.
 */
#include "base/trusted_dir.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_mode.h"
#include "base/os_error.h"
#include "base/path.h"

namespace sv::base {

namespace {

// As the kernel's own bound on links in one lookup.
constexpr int kMaxLinks = 40;

bool ownedBy(const struct stat& st, uid_t uid) { return st.st_uid == 0 || st.st_uid == uid; }

bool trustedDir(const struct stat& st, uid_t uid, bool sticky) {
    // With sticky, mode 1777 passes, since users cannot rename or remove entries there that belong
    // to others; 0775 is refused either way.
    return ownedBy(st, uid) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sticky && (st.st_mode & S_ISVTX) != 0));
}

// The elements of path, last first (so the walk pops them in order).
void pushElements(std::vector<std::string>& stack, std::string_view path) {
    std::vector<std::string> elems;
    size_t i = 0;
    while (i <= path.size()) {
        const size_t slash = path.find('/', i);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        // Empty elements are dropped: "/a//b/" gives a and b, pushed as b, a.
        if (end > i) elems.emplace_back(path.substr(i, end - i));
        i = end + 1;
    }
    stack.insert(stack.end(), elems.rbegin(), elems.rend());
}

Error untrusted(std::string_view what, const std::string& abs, std::string_view kind, const std::string& path,
                const struct stat& st) {
    const std::string where = path == abs ? fmt::format("{} {}", what, abs)
                                          : fmt::format("{} {} is under the {} {}, which", what, abs, kind, path);
    return Errorf(
        "{} is owned by uid {} with mode {}, so another user could put his own files in its place: it and every "
        "directory above it must be root's and not writable by group or others unless sticky (chown root {}; chmod "
        "go-w {}), or give the {} a place under directories of root's",
        where, st.st_uid, ModeText(st.st_mode), path, path, what);
}

}  // namespace

std::string AbsolutePath(std::string_view dir) {
    char buf[PATH_MAX];
    std::string out = !dir.empty() && dir.front() == '/'     ? CleanPath(dir)
                      : ::getcwd(buf, sizeof buf) == nullptr ? CleanPath(dir)
                                                             : JoinPath({buf, dir});
    // A trailing "/" says something of its own: such a storage root is its spool's parent.
    if (dir.ends_with('/') && !out.ends_with('/')) out += '/';
    return out;
}

Status CheckTrustedDir(std::string_view what, std::string_view dir, uid_t uid, bool stickyItself) {
    const std::string abs = AbsolutePath(dir);
    struct stat st {};
    if (::lstat("/", &st) != 0) return Fail(PathError("lstat", "/", errno));
    // No element stands for "/", so it is checked before the walk; stickyItself matters here only
    // when "/" is the directory asked about.
    if (!trustedDir(st, uid, stickyItself || abs != "/")) return Fail(untrusted(what, abs, "directory", "/", st));

    std::vector<std::string> todo;
    pushElements(todo, abs);
    std::string cur = "/";  // resolved: no links in it
    int links = 0;
    while (!todo.empty()) {
        const std::string elem = std::move(todo.back());
        todo.pop_back();
        if (elem == ".") continue;
        if (elem == "..") {
            // cur holds no links, so its parent by name is its real parent.
            cur = ParentDir(cur);
            continue;
        }
        const std::string next = cur == "/" ? "/" + elem : cur + "/" + elem;
        if (::lstat(next.c_str(), &st) != 0) {
            // Nothing exists from here down, and the directories walked so far have passed.
            if (errno == ENOENT) return Ok();
            return Fail(Wrap(PathError("lstat", next, errno), "cannot check the {} {}", what, abs));
        }
        if (S_ISLNK(st.st_mode)) {
            // Only the owner counts for a link, as Linux does not use a link's mode bits.
            if (!ownedBy(st, uid)) return Fail(untrusted(what, abs, "link", next, st));
            // This also ends a cycle of links, at the 41st one followed.
            if (++links > kMaxLinks) return Fail(Wrap(PathError("stat", abs, ELOOP), "cannot check the {}", what));
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return Fail(Wrap(PathError("readlink", next, errno), "cannot check the {} {}", what, abs));
            // readlink writes no terminator; the count it returns is the length.
            target.resize(static_cast<size_t>(n));
            // A relative target goes on from cur, the link's own directory. For /a/b with a ->
            // c/d, the stack holds b, then b, d, c, and the walk takes c, d, b.
            if (!target.empty() && target.front() == '/') cur = "/";
            pushElements(todo, target);
            continue;
        }
        // Anything else in the way is refused by whoever makes the directory.
        if (!S_ISDIR(st.st_mode)) return Ok();
        // Nothing left to walk: this is the directory itself, links resolved.
        if (!trustedDir(st, uid, stickyItself || !todo.empty())) {
            return Fail(untrusted(what, abs, "directory", next, st));
        }
        cur = next;
    }
    return Ok();
}

}  // namespace sv::base
