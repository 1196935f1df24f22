/*
 * Pins down the exact bytes of the JSON output: string escaping, number formatting, three layouts
 * of a Value tree, key sorting, and structs written through WriteJSON overloads. The tests climb
 * from single strings and numbers through Encode on whole trees to Marshal on records, so a
 * failure low down explains those above it. Expected texts are compared whole, which makes key
 * order, blanks and the spelling of an escape part of the contract. Numbers that JSON cannot hold
 * come back as an error whose text is checked too.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/status.h"

namespace sv::base::json {
namespace {

// The wanted text includes the surrounding quotes, since EscapeString returns a complete JSON
// string literal.
struct EscapeCase {
    std::string in;
    std::string want;
};

TEST(EscapeString, Table) {
    const EscapeCase cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\b\f", R"("\u0008\u000c")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
        {"Grüße 日本 😀", "\"Grüße 日本 😀\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
        {"a\xffz", R"("a\ufffdz")"},
        {"\xc3", R"("\ufffd")"},                                // cut-off sequence
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: each byte replaced
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate in UTF-8
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xe6\x97", R"("\ufffd\ufffd")"},                      // two bytes of a three-byte rune
        {"\xe6\x97\xa5\xe6", "\"\xe6\x97\xa5\\ufffd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeString(c.in), c.want) << "input bytes: " << c.in.size();
    }
}

// AppendString adds its quoted text behind what the buffer holds and does not touch the part
// already there.
TEST(EscapeString, AppendKeepsWhatIsThere) {
    std::string out = "x=";
    AppendString(out, "<");
    EXPECT_EQ(out, R"(x="\u003c")");
}

struct FloatCase {
    double in;
    std::string want;
};

// The digits are the fewest that read back as the same double. Plain notation covers magnitudes
// from 1e-6 up to, but not including, 1e21: 0.000001 stays plain and 9.99e-7 gets an exponent,
// 9.999999999999999e20 is padded with zeros and 1e21 becomes 1e+21. Exponents have no leading
// zero, and negative zero keeps its sign.
TEST(FormatFloat, Table) {
    const FloatCase cases[] = {
        {0, "0"},
        {-0.0, "-0"},
        {1, "1"},
        {-1, "-1"},
        {0.5, "0.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789, "123456789"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-9, "-2.5e-9"},
        {1e-10, "1e-10"},
        {1.5e-6, "0.0000015"},
        {0.000001, "0.000001"},
        {9.99e-7, "9.99e-7"},
        {1e20, "100000000000000000000"},
        {1.2345678901234568e20, "123456789012345680000"},
        {9.999999999999999e20, "999999999999999900000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {3.0, "3"},
        {1234.5678, "1234.5678"},
        {100, "100"},
    };
    for (const auto& c : cases) {
        auto got = FormatFloat(c.in);
        SV_ASSERT_OK(got) << c.want;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(FormatFloat, NotFiniteFails) {
    const std::pair<double, std::string> cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& [f, want] : cases) {
        auto got = FormatFloat(f);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), want);
        // A failed append must leave the buffer as it was, otherwise a caller would hold half a
        // number.
        std::string out = "x";
        EXPECT_FALSE(AppendFloat(out, f));
        EXPECT_EQ(out, "x");
    }
}

// Keys go in unsorted, and z before a in the nested object, so that a writer which sorts would be
// caught. The largest uint64_t is there because a double would round it to 2^64; its exact digits
// show that integers do not pass through one.
Value Sample() {
    Value v = Value::object();
    v["name"] = "a<b";
    v["count"] = 3;
    v["ratio"] = 0.5;
    v["big"] = std::numeric_limits<uint64_t>::max();
    v["neg"] = std::numeric_limits<int64_t>::min();
    v["ok"] = true;
    v["none"] = nullptr;
    v["empty_list"] = Value::array();
    v["empty_obj"] = Value::object();
    v["list"] = Value::array({1, "two", Value::array({3}), Value::object()});
    v["nested"] = Value::object();
    v["nested"]["z"] = 1;
    v["nested"]["a"] = Value::array();
    return v;
}

TEST(Encode, CompactKeepsOrder) {
    auto got = Encode(Sample());
    SV_ASSERT_OK(got);
    EXPECT_EQ(*got, R"({"name":"a\u003cb","count":3,"ratio":0.5,"big":18446744073709551615,"neg":-9223372036854775808,)"
                    R"("ok":true,"none":null,"empty_list":[],"empty_obj":{},"list":[1,"two",[3],{}],)"
                    R"("nested":{"z":1,"a":[]}})");
}

// The defaults are four blanks for each level and no prefix. Empty containers stay on one line at
// any depth, as "empty_list" and the last element of "list" show.
TEST(Encode, IndentLayout) {
    auto got = EncodeIndent(Sample());
    SV_ASSERT_OK(got);
    EXPECT_EQ(*got, R"({
    "name": "a\u003cb",
    "count": 3,
    "ratio": 0.5,
    "big": 18446744073709551615,
    "neg": -9223372036854775808,
    "ok": true,
    "none": null,
    "empty_list": [],
    "empty_obj": {},
    "list": [
        1,
        "two",
        [
            3
        ],
        {}
    ],
    "nested": {
        "z": 1,
        "a": []
    }
})");
}

// The prefix follows each line break, before the indentation, and is not put in front of the first
// line. The closing bracket of the outer array therefore has the prefix but no tab.
TEST(Encode, IndentWithPrefixAndScalars) {
    Value v = Value::array({1, Value::object({{"k", "v"}})});
    auto got = EncodeIndent(v, ">", "\t");
    SV_ASSERT_OK(got);
    EXPECT_EQ(*got, "[\n>\t1,\n>\t{\n>\t\t\"k\": \"v\"\n>\t}\n>]");
    EXPECT_EQ(EncodeIndent(Value("x")).value(), R"("x")");
    EXPECT_EQ(EncodeIndent(Value::array()).value(), "[]");
    EXPECT_EQ(EncodeIndent(Value::object()).value(), "{}");
    EXPECT_EQ(Encode(Value(nullptr)).value(), "null");
    EXPECT_EQ(Encode(Value(2.0)).value(), "2");
}

TEST(Encode, Spaced) {
    Value v = Value::object({{"a", 1}, {"b", Value::array({"x", "y"})}, {"c", Value::object({{"d", false}})}});
    EXPECT_EQ(EncodeSpaced(v).value(), R"({"a": 1, "b": ["x", "y"], "c": {"d": false}})");
}

// Keys take the same path as string values, including the replacement of a byte that is not UTF-8.
TEST(Encode, KeysAreEscaped) {
    Value v = Value::object();
    v["<k>\xff"] = 1;
    EXPECT_EQ(Encode(v).value(), R"({"\u003ck\u003e\ufffd":1})");
}

// The NaN sits two levels down, and the whole encoding fails in each layout instead of returning
// the part before it.
TEST(Encode, NaNAnywhereFails) {
    Value v = Value::object({{"a", Value::array({1, std::nan("")})}});
    for (auto got : {Encode(v), EncodeIndent(v), EncodeSpaced(v)}) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), "json: unsupported value: NaN");
    }
}

TEST(Encode, DeepNestingDoesNotRecurse) {
    Value v = Value::array();
    // One empty array wrapped 100000 times makes 100001 arrays of two brackets each, hence 200002
    // bytes. A writer that used a call frame for each level would risk running out of stack here.
    for (int i = 0; i < 100000; ++i) v = Value::array({std::move(v)});
    auto got = Encode(v);
    SV_ASSERT_OK(got);
    EXPECT_EQ(got->size(), 2 * 100001u);
}

// Bytes decide the order: B (0x42), a (0x61), b (0x62), then the two-byte letter starting with
// 0xc3. The object under "a" keeps y before x because only the top level is sorted, and a value
// that is not an object comes back equal.
TEST(SortKeys, ByteOrderOneLevel) {
    Value v = Value::object({{"b", 1}, {"B", 2}, {"a", Value::object({{"y", 1}, {"x", 2}})}, {"\xc3\xa9", 3}});
    EXPECT_EQ(Encode(SortKeys(v)).value(), "{\"B\":2,\"a\":{\"y\":1,\"x\":2},\"b\":1,\"\xc3\xa9\":3}");
    EXPECT_EQ(SortKeys(Value(1)), Value(1));
}

// Records written through WriteJSON.
enum class Mode : int { BySender = 1, ByRecipients = 2 };

struct Attachment {
    std::string ContentType;
    std::string FileName;
    int64_t Size = 0;
};
void WriteJSON(ObjectWriter& w, const Attachment& a) {
    w.OmitEmpty("content_type", a.ContentType).OmitEmpty("file_name", a.FileName).OmitEmpty("size", a.Size);
}

struct Record {
    std::string Id;
    std::vector<std::string> Reasons;
    std::optional<std::vector<std::string>> Tags;
    std::vector<Attachment> Attachments;
    std::optional<std::string> AuthName;
    std::map<std::string, int> Counters;
    std::unordered_map<std::string, bool> Flags;
    Mode LimitMode = Mode::BySender;
    uint32_t Quota = 0;
    double Rate = 0;
    bool On = false;
    Attachment Head;
};
// The order of the calls is the order of the keys. On empty input the calls differ: Field still
// writes the key, NullIfEmpty writes null, and OmitEmpty drops the key. A nested struct does not
// count as empty, so "head" appears as {} even when all its own members are dropped.
void WriteJSON(ObjectWriter& w, const Record& r) {
    w.Field("id", r.Id)
        .NullIfEmpty("reasons", r.Reasons)
        .Field("tags", r.Tags)
        .Field("attachments", r.Attachments)
        .OmitEmpty("auth_name", r.AuthName)
        .Field("counters", r.Counters)
        .OmitEmpty("flags", r.Flags)
        .Field("limit_mode", r.LimitMode)
        .OmitEmpty("quota", r.Quota)
        .OmitEmpty("rate", r.Rate)
        .OmitEmpty("on", r.On)
        .OmitEmpty("head", r.Head);
}

TEST(Marshal, EmptyRecord) {
    EXPECT_EQ(Marshal(Record{}).value(),
              R"({"id":"","reasons":null,"tags":null,"attachments":[],"counters":{},"limit_mode":1,"head":{}})");
}

TEST(Marshal, FullRecord) {
    Record r;
    r.Id = "x";
    r.Reasons = {"spam", "virus"};
    // An optional that holds an empty list gives [], whereas one without a value gives null. In
    // the same way AuthName holding an empty string is written, since OmitEmpty asks an optional
    // only whether it has a value.
    r.Tags = std::vector<std::string>{};
    r.Attachments = {{"text/plain", "", 0}, {"", "a.exe", 12}};
    r.AuthName = "";
    r.Counters = {{"b", 2}, {"a", 1}};
    // The hash map comes out sorted by key, so the text does not depend on hash order, and a false
    // inside it is kept.
    r.Flags = {{"z", true}, {"m", false}, {"a", true}};
    r.LimitMode = Mode::ByRecipients;
    // The quota is above 2147483647 and would turn negative if it passed through a 32-bit signed
    // integer.
    r.Quota = 4000000000u;
    r.Rate = 1e-7;
    r.On = true;
    r.Head.Size = 1;
    EXPECT_EQ(Marshal(r).value(),
              R"({"id":"x","reasons":["spam","virus"],"tags":[],)"
              R"("attachments":[{"content_type":"text/plain"},{"file_name":"a.exe","size":12}],"auth_name":"",)"
              R"("counters":{"a":1,"b":2},"flags":{"a":true,"m":false,"z":true},"limit_mode":2,)"
              R"("quota":4000000000,"rate":1e-7,"on":true,"head":{"size":1}})");
    auto indented = MarshalIndent(std::vector<Attachment>{{"", "f", 0}});
    EXPECT_EQ(indented.value(), "[\n    {\n        \"file_name\": \"f\"\n    }\n]");
}

TEST(ToValue, Scalars) {
    // An int8_t is a character type in C++, yet it has to come out as a number.
    EXPECT_EQ(Encode(ToValue(int8_t{-5})).value(), "-5");
    EXPECT_EQ(Encode(ToValue(uint16_t{65535})).value(), "65535");
    EXPECT_EQ(Encode(ToValue(1.0f)).value(), "1");
    EXPECT_EQ(Encode(ToValue("lit")).value(), R"("lit")");
    EXPECT_EQ(Encode(ToValue(std::string_view("sv"))).value(), R"("sv")");
    EXPECT_EQ(Encode(ToValue(std::optional<int>{})).value(), "null");
    EXPECT_EQ(Encode(NullIfEmpty(std::vector<int>{})).value(), "null");
    EXPECT_EQ(Encode(NullIfEmpty(std::vector<int>{1})).value(), "[1]");
}

}  // namespace
}  // namespace sv::base::json
