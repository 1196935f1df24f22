#pragma once
// HTTP reason phrases.
#include <string>

namespace sv::base {

// The standard text of a status code ("Not Found", "I'm a teapot"), or "" for a code without one (499).
const char* StatusText(int code);
// The reason for a status line: the standard text, else "status code N" (as an unknown code is sent).
std::string StatusReason(int code);

}  // namespace sv::base
