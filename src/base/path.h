#pragma once
// Slash-separated paths, lexically (the file system is never asked).
#include <initializer_list>
#include <string>
#include <string_view>

namespace sv::base {

// The shortest equivalent path: "//" merged, "." dropped, "name/.." removed, ".." at the root dropped, no trailing
// "/" (but "/" itself); "" gives ".". "/tmp/./" -> "/tmp", "a/../../b" -> "../b".
std::string CleanPath(std::string_view path);
// Everything before the last "/", cleaned: "/a/b" -> "/a", "/a" -> "/", "a/b/" -> "a/b"; "." without a "/".
std::string ParentDir(std::string_view path);
// The non-empty elements joined with "/", then cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace sv::base
