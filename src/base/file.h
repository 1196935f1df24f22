#pragma once
// Whole files read at once, and new files no one else can have opened.
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base {

// All that is left to read on fd, which stays open; errors read "read <name>: <errno text>".
[[nodiscard]] Result<std::string> ReadAll(int fd, std::string_view name);
// The whole file; errors read "open /x: no such file or directory" or "read /x: ...", the errno kept as cause.
[[nodiscard]] Result<std::string> ReadFile(std::string_view path);

struct TempFile {
    int fd = -1;  // the caller's to close
    std::string path;
};

// A new file "<dir>/<prefix><digits>", made exclusively (O_EXCL) with mode 0600 and open for reading and writing.
// A name taken is tried again with other digits; "createtemp <dir>/<prefix>*: file exists" after many tries.
[[nodiscard]] Result<TempFile> CreateTemp(std::string_view dir, std::string_view prefix);

}  // namespace sv::base
