#include "base/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace sv::base {
namespace {

struct QuoteCase {
    // A std::string rather than a const char*, so that a case can hold a NUL byte; the row with
    // std::string("\0", 1) relies on it.
    std::string in;
    std::string want;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesThePercentQForm) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain text", R"("plain text")"},
                      QuoteCase{"say \"hi\"", R"("say \"hi\"")"}, QuoteCase{"a\\b", R"("a\\b")"},
                      QuoteCase{"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"}, QuoteCase{"\x04", R"("\x04")"},
                      QuoteCase{std::string("\0", 1), R"("\x00")"}, QuoteCase{"\x7f", R"("\x7f")"},
                      QuoteCase{"'single'", R"("'single'")"},
                      // printable Unicode is kept
                      QuoteCase{"\u263a", "\"\u263a\""}, QuoteCase{"Grüße, Привет", "\"Grüße, Привет\""},
                      QuoteCase{"e\u0301", "\"e\u0301\""}, QuoteCase{"\U0001F600", "\"\U0001F600\""},
                      QuoteCase{"\uFFFD", "\"\uFFFD\""},
                      // non-printable Unicode: spaces other than ASCII, format characters, unassigned, private use
                      QuoteCase{"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
                      QuoteCase{"\u0085", R"("\u0085")"}, QuoteCase{"soft\u00adhyphen", R"("soft\u00adhyphen")"},
                      QuoteCase{"\u200b\ufeff", R"("\u200b\ufeff")"}, QuoteCase{"\u2028", R"("\u2028")"},
                      QuoteCase{"\u0378", R"("\u0378")"}, QuoteCase{"\ue000", R"("\ue000")"},
                      QuoteCase{"\U000e0001", R"("\U000e0001")"}, QuoteCase{"\U0010ffff", R"("\U0010ffff")"},
                      // invalid UTF-8: every bad byte on its own
                      QuoteCase{"abc\xff"
                                "def",
                                R"("abc\xffdef")"},
                      QuoteCase{"\xc0\x80", R"("\xc0\x80")"}, QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
                      QuoteCase{"\xe2\x98", R"("\xe2\x98")"}, QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                      QuoteCase{"\xe2\x98\xba\xe2", "\"\u263a\\xe2\""}));

TEST(IsPrint, Categories) {
    EXPECT_TRUE(IsPrint(' '));
    EXPECT_TRUE(IsPrint('~'));
    EXPECT_FALSE(IsPrint('\t'));
    EXPECT_FALSE(IsPrint(0xA0));
    EXPECT_TRUE(IsPrint(0xA1));
    EXPECT_TRUE(IsPrint(0x4E2D));   // CJK
    EXPECT_TRUE(IsPrint(0x11F00));  // Kawi, new in Unicode 15.0
    EXPECT_FALSE(IsPrint(0xD800));  // surrogate
    // One past U+10FFFF, the last code point: the answer is false, not an error.
    EXPECT_FALSE(IsPrint(0x110000));
}

struct TrimCase {
    std::string in;
    std::string want;
};

class TrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSpaceTest, TrimsUnicodeWhiteSpace) { EXPECT_EQ(TrimSpace(GetParam().in), GetParam().want); }

// White space is recognised as whole code points, not bytes. The bytes c2 a0 together are U+00A0
// and would be trimmed, but a lone c2 or a0 stays and also keeps the blank beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSpaceTest,
    ::testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{"abc", "abc"},
                      TrimCase{" \t\n\v\f\rabc \r\n", "abc"}, TrimCase{"a b\tc", "a b\tc"},
                      TrimCase{"\u0085\u00a0x\u1680", "x"}, TrimCase{"\u2000\u2005\u200ax\u2028\u2029", "x"},
                      TrimCase{"\u202f\u205f\u3000 x \u3000", "x"},
                      TrimCase{"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
                      TrimCase{" \xff ", "\xff"}, TrimCase{"\xc2 x", "\xc2 x"}, TrimCase{"x \xa0", "x \xa0"}));

TEST(FormatList, PrintsLikeThePercentVForm) {
    EXPECT_EQ(FormatList(std::vector<std::string>{}), "[]");
    EXPECT_EQ(FormatList(std::vector<std::string>{"a"}), "[a]");
    // The empty last element still gets its separator, hence the blank before the bracket.
    EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
    EXPECT_EQ(FormatList(std::vector<int>{1, -2, 3}), "[1 -2 3]");
    EXPECT_EQ(FormatList({"out", "in"}), "[out in]");
}

TEST(QuoteList, QuotesEachElement) {
    EXPECT_EQ(QuoteList({}), "[]");
    EXPECT_EQ(QuoteList({"a", "b\"c", ""}), R"(["a" "b\"c" ""])");
}

TEST(Split, KeepsEveryEmptyItem) {
    // n separators give n+1 items: "" yields one empty item and "," yields two.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a,", {"", "a", ""}},
        {",", {"", ""}},
        {" a , b ", {" a ", " b "}},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Split(in, ','), want) << in;
    // The empty fifth field has to stay, or "/root" would move from index 5 to 4.
    EXPECT_EQ(Split("root:x:0:0::/root:/bin/sh", ':'),
              (std::vector<std::string>{"root", "x", "0", "0", "", "/root", "/bin/sh"}));
}

TEST(AsciiLower, FoldsOnlyAToZ) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"OutBound", "outbound"},
        {"TRUE", "true"},
        {"@[`{", "@[`{"},                            // the bytes beside A-Z and a-z
        {"\xC3\x84Z\xC3\x96", "\xC3\x84z\xC3\x96"},  // "ÄZÖ": no Unicode folding
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(AsciiLower(in), want) << in;
}

}  // namespace
}  // namespace sv::base
