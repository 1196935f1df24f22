#pragma once
// A lexical walk over a file tree that never follows links: every path is examined with lstat, a directory is
// handed to the visitor before its contents, and the contents come in byte order of their names.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sv::base {

// What lstat tells of a visited path.
struct FileInfo {
    std::string name;  // the last element of the path
    mode_t mode = 0;

    bool IsDir() const;
};

// Called for every visited path. `info` is null and `err` set when the path could not be examined (lstat) or, for
// a directory, `info` is set and `err` holds the failure to list it. A failure returned ends the walk with it.
using WalkFunc = std::function<Status(const std::string& path, const FileInfo* info, const Error* err)>;

// Visits root and everything below it. The root is passed to fn as given; the paths below it are joined and
// cleaned ("root/ab/cd"). A directory's names are read (and sorted) before fn sees the directory, so fn may remove
// an empty one. Errors: "lstat <path>: ...", "open <path>: ..." as fn received them.
[[nodiscard]] Status Walk(const std::string& root, const WalkFunc& fn);

// The names in the directory, sorted bytewise; "open <path>: ..." / "readdirent <path>: ..." on failure.
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& path);

}  // namespace sv::base
