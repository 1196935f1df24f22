#pragma once
// Texts from outside (a request's path, a header) kept short where they are logged or kept in memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace sv::base {

// At most `max` bytes of the text: a longer one keeps its first bytes, without splitting a UTF-8 sequence, and
// ends with its length, "abc\u2026(1048576 bytes)". A text of `max` bytes or less is returned as it is.
std::string CutText(std::string_view s, size_t max);

}  // namespace sv::base
