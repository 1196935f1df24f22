#include "base/cut_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sv::base {
namespace {

struct CutCase {
    std::string in;
    size_t max;
    std::string want;
};

TEST(CutText, KeepsTheFirstBytesWholeAndNotesTheLength) {
    const std::vector<CutCase> cases = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd\u2026(5 bytes)"},
        {std::string(1048576, 'x'), 3, "xxx\u2026(1048576 bytes)"},
        // "\u00e9" is two bytes and "\u20ac" three: a cut inside one drops the whole sequence.
        {"ab\u00e9z", 3, "ab\u2026(5 bytes)"},
        {"a\u20acz", 3, "a\u2026(5 bytes)"},
        {"a\u20acz", 4, "a\u20ac\u2026(5 bytes)"},
        // Bytes that are no UTF-8 at all are cut where asked.
        {std::string("\x80\x80\x80\x80\x80\x80", 6), 4, std::string("\x80\x80\x80\x80", 4) + "\u2026(6 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.max), c.want) << c.in.substr(0, 16) << " " << c.max;
}

}  // namespace
}  // namespace sv::base
