// YAML files with anchors and aliases: copies counted, depth bounded, an alias inside its own anchor refused.
#include <gtest/gtest.h>

#include <string>

#include "config/loader.h"
#include "testing/status.h"

namespace sv::config {
namespace {

// Level i holds nine aliases of level i-1: 9^levels values from a file of a few hundred bytes.
std::string laughs(int levels) {
    std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < levels; i++) {
        const std::string prev = "*l" + std::to_string(i - 1);
        text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 9; j++) text += (j ? ", " : "") + prev;
        text += "]\n";
    }
    return text;
}

std::string nested(int levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(ParseYAML, AliasesCopyTheirAnchorsValue) {
    auto v = ParseYAML(
        "base: &b {level: debug, outputpaths: [stdout, &p /var/log/q.log]}\n"
        "logger: *b\nother: [*p, *b]\n"
        "keys:\n  x: &k 010\n  ? *k\n  : raw\n"  // a key is the text as written, not the number it reads as
        "again: &b 5\nlast: *b\n");              // an anchor may be defined anew
    SV_ASSERT_OK(v);
    const Value base = *v->Find("base");
    EXPECT_EQ(base, (Value(Value::Map{{"level", Value("debug")},
                                      {"outputpaths", Value(Value::List{Value("stdout"), Value("/var/log/q.log")})}})));
    EXPECT_EQ(*v->Find("logger"), base);
    EXPECT_EQ(*v->Find("other"), Value(Value::List{Value("/var/log/q.log"), base}));
    EXPECT_EQ(*v->Find("keys"), (Value(Value::Map{{"x", Value(int64_t{8})}, {"010", Value("raw")}})));
    EXPECT_EQ(*v->Find("last"), Value(int64_t{5}));

    // Four levels copy 90 + 819 + 7380 values: within the bound.
    auto four = ParseYAML(laughs(4));
    SV_ASSERT_OK(four);
    EXPECT_EQ(four->Find("l3")->AsList().size(), 9u);
    EXPECT_EQ(four->Find("l3")->AsList()[8].AsList()[8].AsList()[8], Value(Value::List(9, Value("lol"))));
}

// The inputs a fuzzer found: each took the process down or all its memory. Each is now one error line.
TEST(ParseYAML, UnreadableAliasesAndNesting) {
    struct Row {
        std::string text, error;
    };
    const std::string deep = "a: " + nested(62, "x") + "\n";  // x is the 64th level
    const std::vector<Row> rows = {
        {"a: &a [*a]\n", "line 1, column 8: alias *a refers to a node that holds it"},
        {"a: &a {b: [1, {c: *a}]}\n", "line 1, column 19: alias *a refers to a node that holds it"},
        {"&top {a: *top}\n", "line 1, column 10: alias *top refers to a node that holds it"},
        {"a: &a\n  - *a\n", "line 2, column 5: alias *a refers to a node that holds it"},
        {laughs(9), "line 5, column 10: aliases expand to more than 10000 values (at *l3)"},
        {"a: &a " + nested(10, "x") + "\nb: " + nested(40, "*a") + "\nc: " + nested(53, "*a") + "\n",
         "line 3, column 57: nested deeper than 64 levels"},
        {"a: " + nested(63, "x") + "\n", "line 1, column 67: nested deeper than 64 levels"},
        {"a: " + nested(100000, "x") + "\n", "line 1, column 67: nested deeper than 64 levels"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 200));
        auto got = ParseYAML(row.text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), "While parsing config: yaml: " + row.error);
    }
    // One level less than the bound is read.
    auto fits = ParseYAML(deep);
    SV_ASSERT_OK(fits);
}

TEST(ParseYAML, KeysAreLowerCaseAndALaterDuplicateWinsInTheFirstOnesPlace) {
    auto v = ParseYAML("B: 1\na: 2\nb: 3\n? [x, y]\n: 4\n~: 5\n");
    SV_ASSERT_OK(v);
    EXPECT_EQ(*v, (Value(Value::Map{{"b", Value(int64_t{3})},
                                    {"a", Value(int64_t{2})},
                                    {"[x y]", Value(int64_t{4})},
                                    {"<nil>", Value(int64_t{5})}})));
}

}  // namespace
}  // namespace sv::config
