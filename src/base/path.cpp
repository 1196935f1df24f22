/*
 * Normalizes slash-separated paths purely as text, in one pass from left to right. ParentDir and
 * JoinPath only cut or glue their input and leave the tidying to CleanPath.
 */
#include "base/path.h"

namespace sv::base {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    const size_t n = path.size();
    std::string out;
    out.reserve(n);
    // r is the next byte to read; dotdot is the length of out that a later ".." must not cut into:
    // the root slash or the kept leading ".." parts.
    size_t r = 0, dotdot = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            // Reading path[r + 1] in this condition stays in range, because the single-dot case
            // has already taken r + 1 == n.
            r += 2;
            if (out.size() > dotdot) {
                // Back up to the previous separator.
                out.pop_back();
                while (out.size() > dotdot && out.back() != '/') out.pop_back();
                if (out.size() > dotdot) out.pop_back();  // the separator itself, unless it is the root
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                // In "a/../../b" the first ".." empties out, the second is kept and sets dotdot to
                // 2, and b then makes "../b".
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < n && path[r] != '/'; ++r) out += path[r];
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string ParentDir(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
    std::string joined;
    bool any = false;
    for (auto e : elems) {
        if (e.empty()) continue;
        if (any) joined += '/';
        joined += e;
        any = true;
    }
    if (!any) return "";
    return CleanPath(joined);
}

}  // namespace sv::base
