// The first value of a text, the rest not looked at.
#include "base/json/first_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.h"
#include "testing/status.h"

namespace sv::base::json {
namespace {

TEST(ParseFirst, TakesTheFirstValueOnly) {
    struct Case {
        std::string text;
        std::string want;  // the value, compact; or "error: ..." for a failure
    };
    const std::vector<Case> cases = {
        {R"({"a": true})", R"({"a":true})"},
        {R"(  {"a": "}"} trailing text)", R"({"a":"}"})"},
        {R"({"a": [1, {"b": "\"]"}]}{"second": 1})", R"({"a":[1,{"b":"\"]"}]})"},
        {"[1, 2] [3]", "[1,2]"},
        {"\"text\" more", "\"text\""},
        {"null garbage", "null"},
        {"truex", "true"},
        {"false,", "false"},
        {"12abc", "12"},
        {"-1.5e3x", "-1500"},
        {"0123", "0"},
        {"", "error: EOF"},
        {" \n\t", "error: EOF"},
        {R"({"a": )", "error: unexpected end of JSON input"},
        {R"({"a" 1})", "error: invalid character '1' after object key"},
        {"tru", "error: invalid character ' ' in literal true (expecting 'e')"},
        {"xyz", "error: invalid character 'x' looking for beginning of value"},
        {"-x", "error: invalid character 'x' in numeric literal"},
        {"1.e5", "error: invalid character 'e' after decimal point in numeric literal"},
    };
    for (const auto& c : cases) {
        auto v = ParseFirst(c.text);
        const std::string got = v ? Encode(*v).value() : "error: " + v.error().Text();
        EXPECT_EQ(got, c.want) << c.text;
    }
    EXPECT_TRUE(ParseFirst("").error().SameAs(ErrEOF()));
}

struct Flag {
    bool On = false;
};
void ReadJSON(Reader& r, Flag& f) { r.Field("on", f.On); }

TEST(UnmarshalFirst, DecodesWithTheReadersRules) {
    Flag f;
    SV_ASSERT_OK(UnmarshalFirst(R"({"ON": true} {"on": false})", f));
    EXPECT_TRUE(f.On);

    Flag untouched{.On = true};
    SV_ASSERT_OK(UnmarshalFirst("null", untouched));
    EXPECT_TRUE(untouched.On);

    Flag bad;
    auto st = UnmarshalFirst(R"({"on": 1})", bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into field Flag.on of type bool");
    st = UnmarshalFirst("[true]", bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "json: cannot unmarshal array into value of type Flag");
}

}  // namespace
}  // namespace sv::base::json
