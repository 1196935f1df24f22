#pragma once
// Operating-system failures as the service has always printed them: lower-case errno texts
// ("no such file or directory") after the operation and its path ("open /x: no such file or directory").
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base {

// The errno's text ("permission denied", "file exists", ...); "errno N" for a number without one.
std::string ErrnoText(int errnum);
// One fixed error per errno value (its text is ErrnoText), so that `Is(err, Errno(ENOENT))` works.
const Error& Errno(int errnum);

// "open /x: no such file or directory": op, a blank, the path, ": " and the errno's text. The Error form keeps
// Errno(errnum) as its cause.
std::string OSErrorText(std::string_view op, std::string_view path, int errnum);
Error PathError(std::string_view op, std::string_view path, int errnum);
// "rename /a /b: file exists"
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);
// "connect: connection refused": a system call's name and the errno's text.
Error SyscallError(std::string_view syscall, int errnum);

// The errno that an error chain carries (through Errno()), or 0.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == 2; }                      // ENOENT
inline bool IsExist(const Error& err) { return ErrnoOf(err) == 17 || ErrnoOf(err) == 39; }  // EEXIST, ENOTEMPTY

}  // namespace sv::base
