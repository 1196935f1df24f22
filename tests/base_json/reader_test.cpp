#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/status.h"

namespace sv::base::json {
namespace {

struct SyntaxCase {
    std::string in;
    std::string want;
};

TEST(Parse, SyntaxErrors) {
    const SyntaxCase cases[] = {
        {"", "unexpected end of JSON input"},
        {" \n\t ", "unexpected end of JSON input"},
        {"{", "unexpected end of JSON input"},
        {R"({"a")", "unexpected end of JSON input"},
        {R"({"a":)", "unexpected end of JSON input"},
        {"[1,", "unexpected end of JSON input"},
        {R"("abc)", "unexpected end of JSON input"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"'a'", R"(invalid character '\'' looking for beginning of value)"},
        {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
        {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
        {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
        {"[1 2]", "invalid character '2' after array element"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"1 2", "invalid character '2' after top-level value"},
        {R"({"a":1}})", "invalid character '}' after top-level value"},
        {"01", "invalid character '1' after top-level value"},
        {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
        {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
        {R"("\x")", "invalid character 'x' in string escape code"},
        {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
        {"-", "invalid character ' ' in numeric literal"},
        {"-a", "invalid character 'a' in numeric literal"},
        {"1.", "invalid character ' ' after decimal point in numeric literal"},
        {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        {"1e", "invalid character ' ' in exponent of numeric literal"},
        {"1e+x", "invalid character 'x' in exponent of numeric literal"},
        {"+1", "invalid character '+' looking for beginning of value"},
        {".5", "invalid character '.' looking for beginning of value"},
        {"tru", "invalid character ' ' in literal true (expecting 'e')"},
        {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
        {"fals", "invalid character ' ' in literal false (expecting 'e')"},
        {"nil", "invalid character 'i' in literal null (expecting 'u')"},
        {"True", "invalid character 'T' looking for beginning of value"},
        {"NaN", "invalid character 'N' looking for beginning of value"},
        {std::string(10001, '['), "invalid character '[' exceeded max depth"},
    };
    for (const auto& c : cases) {
        auto got = Parse(c.in);
        ASSERT_FALSE(got.has_value()) << c.in;
        EXPECT_EQ(got.error().Text(), c.want) << c.in;
    }
}

TEST(Parse, AcceptsDeepNestingUpToTheLimit) {
    std::string text = std::string(10000, '[') + std::string(10000, ']');
    auto got = Parse(text);
    SV_ASSERT_OK(got);
    EXPECT_EQ(Encode(*got).value(), text);
}

TEST(Parse, Strings) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u65E5\ud83d\ude00")", "é日😀"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud800")", "\xef\xbf\xbd"},    // unpaired high surrogate
        {R"("\udc00x")", "\xef\xbf\xbdx"},  // lone low surrogate
        {R"("\ud800\u0041")",
         "\xef\xbf\xbd"
         "A"},  // the second escape stays its own rune
        {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {"\"a\xff\xfe"
         "b\"",
         "a\xef\xbf\xbd\xef\xbf\xbd"
         "b"},  // invalid bytes, each replaced
        {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\x7f\xf0\x9f\x98\x80\"", "\x7f\xf0\x9f\x98\x80"},
    };
    for (const auto& [in, want] : cases) {
        auto got = Parse(in);
        SV_ASSERT_OK(got) << in;
        ASSERT_TRUE(got->is_string()) << in;
        EXPECT_EQ(got->get<std::string>(), want) << in;
    }
}

TEST(Parse, Numbers) {
    auto p = [](std::string_view s) { return Parse(s).value(); };
    EXPECT_TRUE(p("0").is_number_unsigned());
    EXPECT_EQ(p("18446744073709551615").get<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(p("-9223372036854775808").get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_TRUE(p("-1").is_number_integer());
    EXPECT_TRUE(p("18446744073709551616").is_number_float());
    EXPECT_TRUE(p("-9223372036854775809").is_number_float());
    EXPECT_EQ(p("1.5").get<double>(), 1.5);
    EXPECT_TRUE(p("1E2").is_number_float());
    EXPECT_EQ(p("1E2").get<double>(), 100.0);
    EXPECT_EQ(p("-2.5e-3").get<double>(), -0.0025);
    EXPECT_EQ(p("0.1").get<double>(), 0.1);
    EXPECT_TRUE(std::isinf(p("1e400").get<double>()));
    EXPECT_EQ(p("1e-400").get<double>(), 0.0);
    EXPECT_EQ(p("4.9e-324").get<double>(), 5e-324);
    EXPECT_EQ(p(" [ 1 , -2 , 3.25 ] ").dump(), "[1,-2,3.25]");
}

TEST(Parse, LastDuplicateWinsAtItsPlace) {
    auto got = Parse(R"({"a":1,"b":2,"a":{"x":1,"x":[3]}})");
    SV_ASSERT_OK(got);
    EXPECT_EQ(Encode(*got).value(), R"({"b":2,"a":{"x":[3]}})");

    // Past the size where a hash index takes over.
    std::string text = "{";
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":\"last\"}";
    auto big = Parse(text);
    SV_ASSERT_OK(big);
    ASSERT_EQ(big->size(), 20u);
    EXPECT_EQ((*big)["k0"], 20);
    EXPECT_EQ((*big)["k19"], 39);
    EXPECT_EQ((*big)["k3"], "last");
    const auto& members = big->get_ref<const Value::object_t&>();
    EXPECT_EQ(members.front().first, "k0");
    EXPECT_EQ(members.back().first, "k3");
}

TEST(Parse, RoundTripsThroughTheWriter) {
    std::string text = R"({"z":[true,false,null,{}],"a":"\u003c\u2028\ufffd\u0026","n":-1.5e-7,"e":[]})";
    // An escaped U+FFFD reads as the rune and is written as it is.
    std::string want = text;
    want.replace(want.find("\\ufffd"), 6, "\xef\xbf\xbd");
    EXPECT_EQ(Encode(Parse(text).value()).value(), want);
}

// Records for the binding rules.
enum class Mode : int8_t { Off = 0, On = 1 };

struct SenderInfo {
    std::optional<std::string> DomainName;
    std::optional<std::string> MailFrom;
};
void ReadJSON(Reader& r, SenderInfo& v) { r.Field("domain_name", v.DomainName).Field("mail_from", v.MailFrom); }

struct AccountInfo {
    std::string Name;
    std::vector<SenderInfo> Senders;
};
void ReadJSON(Reader& r, AccountInfo& v) { r.Field("name", v.Name).Field("sender_info", v.Senders); }

struct ZavozediReq {
    std::vector<AccountInfo> Accounts;
    std::optional<std::string> AuthName;
    bool Forwarded = false;
    int64_t RcptCount = 0;
};
void ReadJSON(Reader& r, ZavozediReq& v) {
    r.Field("accounts", v.Accounts).Field("auth_name", v.AuthName);
    r.Field("forwarded", v.Forwarded).Field("rcpt_count", v.RcptCount);
}

struct Mixed {
    std::string S = "keep";
    bool B = true;
    int8_t I8 = 7;
    int32_t I32 = 7;
    uint16_t U16 = 7;
    uint64_t U64 = 7;
    double F = 7;
    float F32 = 7;
    Mode M = Mode::On;
    std::optional<int64_t> Opt = 5;
    std::vector<std::string> List = {"keep"};
    std::optional<std::vector<std::string>> OptList;
    std::map<std::string, int> Map = {{"old", 1}};
    Value Any = "keep";
    SenderInfo Sub = {"d", std::nullopt};
};
void ReadJSON(Reader& r, Mixed& v) {
    r.Field("s", v.S).Field("b", v.B).Field("i8", v.I8).Field("i32", v.I32).Field("u16", v.U16);
    r.Field("u64", v.U64).Field("f", v.F).Field("f32", v.F32).Field("m", v.M).Field("opt", v.Opt);
    r.Field("list", v.List).Field("opt_list", v.OptList).Field("map", v.Map).Field("any", v.Any);
    r.Field("sub", v.Sub);
}

TEST(Unmarshal, Request) {
    ZavozediReq req;
    auto st = Unmarshal(R"({"accounts":[{"name":"u1","sender_info":[{"mail_from":"a@b"},{"domain_name":"b"}]},
                             {"NAME":"u2"}],"Rcpt_Count":3,"forwarded":true,"unknown":{"deep":[1,2]}})",
                        req);
    SV_ASSERT_OK(st);
    ASSERT_EQ(req.Accounts.size(), 2u);
    EXPECT_EQ(req.Accounts[0].Name, "u1");
    ASSERT_EQ(req.Accounts[0].Senders.size(), 2u);
    EXPECT_EQ(req.Accounts[0].Senders[0].MailFrom, "a@b");
    EXPECT_FALSE(req.Accounts[0].Senders[0].DomainName.has_value());
    EXPECT_EQ(req.Accounts[0].Senders[1].DomainName, "b");
    EXPECT_EQ(req.Accounts[1].Name, "u2");
    EXPECT_TRUE(req.Accounts[1].Senders.empty());
    EXPECT_FALSE(req.AuthName.has_value());
    EXPECT_TRUE(req.Forwarded);
    EXPECT_EQ(req.RcptCount, 3);
}

struct RuleCase {
    std::string name;
    std::string in;
    std::function<bool(const Mixed&)> check;
    std::string err;  // empty: success
};

TEST(Unmarshal, BindingRules) {
    const RuleCase cases[] = {
        {"null keeps scalars and records", R"({"s":null,"b":null,"i8":null,"f":null,"m":null,"any":"x","sub":null})",
         [](const Mixed& m) {
             return m.S == "keep" && m.B && m.I8 == 7 && m.F == 7 && m.M == Mode::On && m.Sub.DomainName == "d";
         },
         ""},
        {"null resets optional, empties lists and maps", R"({"opt":null,"list":null,"map":null,"opt_list":null})",
         [](const Mixed& m) { return !m.Opt && m.List.empty() && m.Map.empty() && !m.OptList; }, ""},
        {"Value field takes null", R"({"any":null})", [](const Mixed& m) { return m.Any.is_null(); }, ""},
        {"empty list is an empty list", R"({"list":[],"opt_list":[]})",
         [](const Mixed& m) { return m.List.empty() && m.OptList && m.OptList->empty(); }, ""},
        {"missing keys leave fields", "{}", [](const Mixed& m) { return m.S == "keep" && m.Map.size() == 1; }, ""},
        {"case-insensitive keys", R"({"S":"x","B":false,"I32":-5,"LIST":["a"]})",
         [](const Mixed& m) { return m.S == "x" && !m.B && m.I32 == -5 && m.List == std::vector<std::string>{"a"}; },
         ""},
        {"last match wins, exact or folded", R"({"s":"1","S":"2"})", [](const Mixed& m) { return m.S == "2"; }, ""},
        {"last match wins, folded first", R"({"S":"1","s":"2"})", [](const Mixed& m) { return m.S == "2"; }, ""},
        {"a repeat moves to the end", R"({"s":"1","S":"2","s":"3"})", [](const Mixed& m) { return m.S == "3"; }, ""},
        {"long s folds to s", "{\"\xc5\xbf\":\"long\"}", [](const Mixed& m) { return m.S == "long"; }, ""},
        {"integers at their limits", R"({"i8":-128,"u16":65535,"u64":18446744073709551615,"i32":-0})",
         [](const Mixed& m) {
             return m.I8 == -128 && m.U16 == 65535 && m.U64 == std::numeric_limits<uint64_t>::max() && m.I32 == 0;
         },
         ""},
        {"floats take integers", R"({"f":3,"f32":-2.5})", [](const Mixed& m) { return m.F == 3 && m.F32 == -2.5f; },
         ""},
        {"enum from its number", R"({"m":0})", [](const Mixed& m) { return m.M == Mode::Off; }, ""},
        {"map entries added and replaced", R"({"map":{"new":2,"old":3}})",
         [](const Mixed& m) {
             return m.Map == std::map<std::string, int>{{"new", 2}, {"old", 3}};
         },
         ""},
        {"nested record merges", R"({"sub":{"mail_from":"m"}})",
         [](const Mixed& m) { return m.Sub.DomainName == "d" && m.Sub.MailFrom == "m"; }, ""},
        {"optional gets a value", R"({"opt":-3})", [](const Mixed& m) { return m.Opt == -3; }, ""},
        {"any keeps the whole value", R"({"any":{"b":[1,{"c":null}],"a":1}})",
         [](const Mixed& m) { return Encode(m.Any).value() == R"({"b":[1,{"c":null}],"a":1})"; }, ""},
        // Mismatches.
        {"fraction into integer", R"({"i32":1.5})", nullptr,
         "json: cannot unmarshal number 1.5 into field Mixed.i32 of type int32"},
        {"1.0 into integer", R"({"i32":1.0})", nullptr,
         "json: cannot unmarshal number 1 into field Mixed.i32 of type int32"},
        {"exponent into integer", R"({"u64":1e2})", nullptr,
         "json: cannot unmarshal number 100 into field Mixed.u64 of type uint64"},
        {"integer too large", R"({"i8":128})", nullptr,
         "json: cannot unmarshal number 128 into field Mixed.i8 of type int8"},
        {"negative into unsigned", R"({"u16":-1})", nullptr,
         "json: cannot unmarshal number -1 into field Mixed.u16 of type uint16"},
        {"beyond uint64", R"({"u64":18446744073709551616})", nullptr,
         "json: cannot unmarshal number 18446744073709552000 into field Mixed.u64 of type uint64"},
        {"enum out of range", R"({"m":300})", nullptr,
         "json: cannot unmarshal number 300 into field Mixed.m of type Mode"},
        {"float overflow", R"({"f":1e400})", nullptr,
         "json: cannot unmarshal number +Inf into field Mixed.f of type float64"},
        {"float32 overflow", R"({"f32":1e39})", nullptr,
         "json: cannot unmarshal number 1e+39 into field Mixed.f32 of type float32"},
        {"number into string", R"({"s":1})", nullptr,
         "json: cannot unmarshal number into field Mixed.s of type string"},
        {"text into bool", R"({"b":"true"})", nullptr, "json: cannot unmarshal string into field Mixed.b of type bool"},
        {"number into bool", R"({"b":1})", nullptr, "json: cannot unmarshal number into field Mixed.b of type bool"},
        {"text into integer", R"({"i32":"1"})", nullptr,
         "json: cannot unmarshal string into field Mixed.i32 of type int32"},
        {"bool into float", R"({"f":true})", nullptr, "json: cannot unmarshal bool into field Mixed.f of type float64"},
        {"object into list", R"({"list":{}})", nullptr,
         "json: cannot unmarshal object into field Mixed.list of type []string"},
        {"array into map", R"({"map":[]})", nullptr,
         "json: cannot unmarshal array into field Mixed.map of type map[string]int32"},
        {"array into record", R"({"sub":[1]})", nullptr,
         "json: cannot unmarshal array into field Mixed.sub of type SenderInfo"},
        {"inside a nested record", R"({"sub":{"mail_from":5}})", nullptr,
         "json: cannot unmarshal number into field SenderInfo.sub.mail_from of type string"},
        {"list element", R"({"opt_list":["a",2]})", nullptr,
         "json: cannot unmarshal number into field Mixed.opt_list of type string"},
        {"the first mismatch is kept", R"({"s":1,"b":"x"})", nullptr,
         "json: cannot unmarshal number into field Mixed.s of type string"},
    };
    for (const auto& c : cases) {
        Mixed m;
        auto st = Unmarshal(c.in, m);
        if (c.err.empty()) {
            SV_ASSERT_OK(st) << c.name;
            EXPECT_TRUE(c.check(m)) << c.name;
        } else {
            ASSERT_FALSE(st.has_value()) << c.name;
            EXPECT_EQ(st.error().Text(), c.err) << c.name;
        }
    }
}

TEST(Unmarshal, MismatchDoesNotStopTheOtherFields) {
    Mixed m;
    auto st = Unmarshal(R"({"i32":"x","s":"set","list":["a","b"],"b":false})", m);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(m.S, "set");
    EXPECT_EQ(m.List, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(m.B);
    EXPECT_EQ(m.I32, 7);
}

TEST(Unmarshal, SyntaxErrorTouchesNothing) {
    Mixed m;
    auto st = Unmarshal(R"({"s":"x","b":false,)", m);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "unexpected end of JSON input");
    EXPECT_EQ(m.S, "keep");
    EXPECT_TRUE(m.B);
}

TEST(Unmarshal, ListReadsIntoTheElementsThere) {
    std::vector<SenderInfo> l = {{"d0", "m0"}, {"d1", "m1"}, {"d2", "m2"}};
    SV_ASSERT_OK(Unmarshal(R"([{"mail_from":"x"},{}])", l));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].DomainName, "d0");
    EXPECT_EQ(l[0].MailFrom, "x");
    EXPECT_EQ(l[1].MailFrom, "m1");
}

TEST(Unmarshal, TopLevel) {
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "json: cannot unmarshal array into value of type ZavozediReq"},
        {R"("x")", "json: cannot unmarshal string into value of type ZavozediReq"},
        {"1", "json: cannot unmarshal number into value of type ZavozediReq"},
        {"true", "json: cannot unmarshal bool into value of type ZavozediReq"},
        {R"({"accounts":[{"name":1}]})",
         "json: cannot unmarshal number into field AccountInfo.accounts.name of type string"},
        {R"({"accounts":{}})", "json: cannot unmarshal object into field ZavozediReq.accounts of type []AccountInfo"},
        {R"({"rcpt_count":"3"})", "json: cannot unmarshal string into field ZavozediReq.rcpt_count of type int64"},
    };
    for (const auto& [in, want] : cases) {
        ZavozediReq req;
        auto st = Unmarshal(in, req);
        ASSERT_FALSE(st.has_value()) << in;
        EXPECT_EQ(st.error().Text(), want);
    }
    ZavozediReq req;
    req.RcptCount = 9;
    SV_EXPECT_OK(Unmarshal(" null ", req));
    EXPECT_EQ(req.RcptCount, 9);

    std::vector<int64_t> nums;
    auto st = Unmarshal(R"([1,"2"])", nums);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "json: cannot unmarshal string into value of type int64");
    std::vector<AccountInfo> accounts;
    st = Unmarshal("[1]", accounts);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "json: cannot unmarshal number into value of type AccountInfo");
}

TEST(Reader, FindFoldsLikeTheDecoder) {
    Value obj = Parse(
                    "{\"\xe2\x84\xaa"
                    "ey\":1,\"MAIL_from\":2,\"mail_fro\":3,\"caf\xc3\xa9\":4}")
                    .value();
    auto find = [&](std::string_view k) {
        const Value* v = detail::FindMember(obj, k);
        return v == nullptr ? -1 : v->get<int>();
    };
    EXPECT_EQ(find("key"), 1);  // Kelvin sign
    EXPECT_EQ(find("KEY"), 1);
    EXPECT_EQ(find("mail_from"), 2);
    EXPECT_EQ(find("mail_fromx"), -1);
    EXPECT_EQ(find("caf\xc3\xa9"), 4);
    EXPECT_EQ(find("CAF\xc3\x89"), -1);  // only ASCII letters (and the two above) fold
    EXPECT_EQ(detail::FindMember(Value::array(), "a"), nullptr);
}

// A record that reads a field by hand and checks a value of its own.
struct Custom {
    int64_t Size = 0;
};
void ReadJSON(Reader& r, Custom& v) {
    if (const Value* s = r.Find("size")) {
        if (s->is_string()) {
            v.Size = static_cast<int64_t>(s->get_ref<const std::string&>().size());
        } else if (!s->is_null()) {
            r.Mismatch("size", *s, "string");
        }
    }
    if (v.Size > 3) r.Fail(Error("size too large"));
}

TEST(Unmarshal, HandWrittenFields) {
    Custom c;
    SV_ASSERT_OK(Unmarshal(R"({"SIZE":"abc"})", c));
    EXPECT_EQ(c.Size, 3);
    auto st = Unmarshal(R"({"size":[]})", c);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "json: cannot unmarshal array into field Custom.size of type string");
    st = Unmarshal(R"({"size":"abcd"})", c);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "size too large");
}

}  // namespace
}  // namespace sv::base::json
