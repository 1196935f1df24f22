#pragma once
// Texts in the forms the service's outputs have always used: %q quoting, list printing, white-space trimming.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/os_error.h"  // OSErrorText and friends, which callers reach through this header too

namespace sv::base {

// The %q form of a text: double quotes; \a \b \f \n \r \t \v \\ \" escaped; other non-printable characters as
// \xNN (below U+0080), \uNNNN or \UNNNNNNNN; each byte of invalid UTF-8 as \xNN; printable Unicode kept.
std::string Quote(std::string_view s);

// Printable in the %q sense: a letter, mark, number, punctuation, symbol (Unicode 15.0) or the ASCII space.
bool IsPrint(char32_t r);
// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool IsSpace(char32_t r);
// Strips leading and trailing Unicode white space; invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// A-Z as a-z; every other byte as it is (no locale, no Unicode folding).
std::string AsciiLower(std::string_view s);
// The items between each `sep`, empty ones kept: "a,,b" -> {"a", "", "b"}, "a," -> {"a", ""}, "" -> {""}.
std::vector<std::string> Split(std::string_view s, char sep);

// The %v form of a list: "[a b c]"; "[]" when empty.
template <typename Range>
std::string FormatList(const Range& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}
inline std::string FormatList(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}
// The %q form of a list of texts: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items);

}  // namespace sv::base
