// Decoding configuration values: every spelling a file or a variable may use, per type.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config/loader.h"
#include "testing/status.h"

namespace sv::config {
namespace {

using namespace std::chrono_literals;

// Takes the text through parsing, merging and decoding and hands back the first step's error
// unchanged, so a test sees a syntax error and a decoding error in the same way. Tests that need
// the parsed tree itself call ParseYAML directly.
base::Result<QuarantineConfig> decodeYAML(const std::string& text) {
    auto v = ParseYAML(text);
    if (!v) return base::Fail(v.error());
    return Decode(MergeEnv(*v, nullptr));
}

// Differs from decodeYAML in the parser alone, so where the two give different results for the
// same setting, the cause is how each format types its scalars and not the decoder.
base::Result<QuarantineConfig> decodeJSON(const std::string& text) {
    auto v = ParseJSON(text);
    if (!v) return base::Fail(v.error());
    return Decode(MergeEnv(*v, nullptr));
}

// One key, one spelling: either the decoded value or the single error line.
template <typename T>
struct Case {
    // An empty error marks a row that must decode. A row that must fail still has to name a want,
    // as it comes before the error, but runTable never reads it. The constructor is not explicit,
    // which lets the tables write rows as plain braces.
    Case(std::string y, T w, std::string e = "") : yaml(std::move(y)), want(std::move(w)), error(std::move(e)) {}
    std::string yaml;  // the value as written after "key: "
    T want;
    std::string error;  // the error line (without the "1 error(s)" head) when decoding must fail
};

// Turns each row into a document with one key: for cleaner and ttlhours the value 24 becomes
// "cleaner:", then "  ttlhours: 24". The caller must spell out T, since it can be deduced neither
// from a braced list nor from a lambda passed as std::function.
template <typename T>
void runTable(const std::string& section, const std::string& key, const std::vector<Case<T>>& cases,
              std::function<T(const QuarantineConfig&)> get) {
    for (const auto& c : cases) {
        SCOPED_TRACE(key + ": " + c.yaml);
        // The value is pasted in raw behind the key, so it may bring lines of its own. The key
        // sits two spaces deep, and the block list in the plugins table indents its items by four.
        auto r = decodeYAML(section + ":\n  " + key + ": " + c.yaml + "\n");
        if (!c.error.empty()) {
            // Reading r.error() needs a failed result, so a row that decodes by mistake ends the
            // table here and the rows after it do not run.
            ASSERT_FALSE(r.has_value());
            // The whole text is compared, so a second error raised for the same value would fail
            // the row as well.
            EXPECT_EQ(r.error().Text(), "1 error(s) decoding:\n\n* " + c.error);
            continue;
        }
        SV_ASSERT_OK(r);
        // NaN is not equal to itself, so EXPECT_EQ would fail on a correct result. The constexpr
        // condition keeps std::isnan from being compiled for strings, lists and durations, which
        // it does not take.
        if constexpr (std::is_same_v<T, double>) {
            if (std::isnan(c.want)) {
                EXPECT_TRUE(std::isnan(get(*r)));
                continue;
            }
        }
        EXPECT_EQ(get(*r), c.want);
    }
}

// An unquoted scalar has its type before it becomes text, so it is written from its value and not
// from its spelling: 0x10 gives "16", 1.50 gives "1.5", true gives "1", and 1e21 is written out
// without an exponent. Quotes keep the text as it stands. Lists and maps have no text form and
// fail; the map's keys are printed sorted, so {b: 1, a: x} shows as map[a:x b:1].
TEST(Decode, Text) {
    runTable<std::string>("logger", "level",
                          {
                              {"info", "info"},
                              {"'quoted: #x'", "quoted: #x"},
                              {"123", "123"},
                              {"0x10", "16"},
                              {"1.50", "1.5"},
                              {"1e21", "1000000000000000000000"},
                              {"true", "1"},
                              {"False", "0"},
                              {"\"true\"", "true"},
                              {"\"\"", ""},
                              {"~", ""},
                              {"", ""},
                              {"2001-12-14", "2001-12-14"},
                              {"[a, b]", "",
                               "'Logger.Level' expected type 'string', got unconvertible type "
                               "'[]interface {}', value: '[a b]'"},
                              {"{b: 1, a: x}", "",
                               "'Logger.Level' expected type 'string', got unconvertible type "
                               "'map[string]interface {}', value: 'map[a:x b:1]'"},
                          },
                          [](const QuarantineConfig& c) { return c.Logger.Level; });
}

// Numbers are true when they are not zero, so 2 and 0.5 both pass. Text must be one of a fixed set
// of spellings: T and 't' are in it, tRuE is not. The words yes and on reach the decoder as text,
// not as booleans, and so fail to parse. Empty text and null give false.
TEST(Decode, Switch) {
    const std::string yes =
        "cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax";
    runTable<bool>(
        "logger", "addcaller",
        {
            {"true", true},
            {"True", true},
            {"TRUE", true},
            {"false", false},
            {"FALSE", false},
            {"'t'", true},
            {"T", true},
            {"'1'", true},
            {"'0'", false},
            {"f", false},
            {"F", false},
            {"\"\"", false},
            {"1", true},
            {"2", true},
            {"0", false},
            {"0.5", true},
            {"~", false},
            {"yes", false, yes},
            {"on", false, "cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"on\": invalid syntax"},
            {"tRuE", false,
             "cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"tRuE\": invalid syntax"},
            {"[true]", false,
             "'Logger.AddCaller' expected type 'bool', got unconvertible type '[]interface {}', value: "
             "'[true]'"},
        },
        [](const QuarantineConfig& c) { return c.Logger.AddCaller; });
}

// A float is cut towards zero, so 24.9 gives 24 and -1.9 gives -1. Quoted text is parsed as an
// integer with its prefix, so '0x18' and '030' are both 24 (3 * 8 for the octal one), while '1.5'
// and ' 5' fail: text is neither rounded nor trimmed.
TEST(Decode, Integer) {
    // The wording of a range error depends on how the number was read. 9223372036854775808 still
    // fits an unsigned 64-bit integer and fails with its digits intact; 99999999999999999999 fits
    // none, becomes a double and is reported as 1e+20. The value 9.2233720368547e18 is in range,
    // but doubles of that size lie 1024 apart, so the nearest one, 9223372036854700032, is what
    // arrives.
    runTable<int64_t>(
        "cleaner", "ttlhours",
        {
            {"24", 24},
            {"'24'", 24},
            {"+24", 24},
            {"-3", -3},
            {"24.9", 24},
            {"-1.9", -1},
            {"'0x18'", 24},
            {"030", 24},
            {"'030'", 24},
            {"0b11000", 24},
            {"1_000", 1000},
            {"'1_000'", 1000},
            {"true", 1},
            {"false", 0},
            {"\"\"", 0},
            {"9223372036854775807", std::numeric_limits<int64_t>::max()},
            {"abc", 0, "cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
            {"'1.5'", 0, "cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
            {"' 5'", 0, "cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \" 5\": invalid syntax"},
            {"'9223372036854775808'", 0,
             "cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"9223372036854775808\": value out "
             "of range"},
            {"[1]", 0,
             "'Cleaner.TTLHours' expected type 'int64', got unconvertible type '[]interface {}', value: '[1]'"},
            // Numbers outside the signed range fail as their text does, never wrap.
            {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
            {"9223372036854775808", 0,
             "cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"9223372036854775808\": value out "
             "of range"},
            {"18446744073709551615", 0,
             "cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"18446744073709551615\": value "
             "out of range"},
            {"99999999999999999999", 0, "cannot parse 'Cleaner.TTLHours' as int: value 1e+20 out of range"},
            {"-9223372036854775809", 0,
             "cannot parse 'Cleaner.TTLHours' as int: value -9.223372036854776e+18 out of range"},
            {"1e30", 0, "cannot parse 'Cleaner.TTLHours' as int: value 1e+30 out of range"},
            {"-1e30", 0, "cannot parse 'Cleaner.TTLHours' as int: value -1e+30 out of range"},
            {"9.2233720368547e18", 9223372036854700032},
            {".inf", 0, "cannot parse 'Cleaner.TTLHours' as int: value +Inf out of range"},
            {".nan", 0, "cannot parse 'Cleaner.TTLHours' as int: value NaN out of range"},
        },
        [](const QuarantineConfig& c) { return c.Cleaner.TTLHours; });
}

// Quoted text may use underscores and hexadecimal floats: '0x1p-2' is 1 * 2^-2, or 0.25. Values
// too large and too small are not treated alike: '1e400' is an error, '1e-400' becomes 0. Infinity
// and NaN are accepted here, though the integer table refuses both.
TEST(Decode, Number) {
    runTable<double>("cleaner", "factor",
                     {
                         {"0.9", 0.9},
                         {"'0.9'", 0.9},
                         {"1", 1.0},
                         {".5", 0.5},
                         {"1e3", 1000.0},
                         {"'1_000.5'", 1000.5},
                         {"'0x1p-2'", 0.25},
                         {"true", 1.0},
                         {"\"\"", 0.0},
                         {".inf", std::numeric_limits<double>::infinity()},
                         {"'-Inf'", -std::numeric_limits<double>::infinity()},
                         {".nan", std::numeric_limits<double>::quiet_NaN()},
                         {"'1e-400'", 0.0},
                         {"abc", 0,
                          "cannot parse 'Cleaner.Factor' as float: strconv.ParseFloat: parsing \"abc\": "
                          "invalid syntax"},
                         {"'1e400'", 0,
                          "cannot parse 'Cleaner.Factor' as float: strconv.ParseFloat: parsing "
                          "\"1e400\": value out of range"},
                     },
                     [](const QuarantineConfig& c) { return c.Cleaner.Factor; });
}

// A bare number counts nanoseconds, so 30000000000 is 30s and true, taken as 1, is a single
// nanosecond. Text needs a unit, which is why the same digits in quotes fail; '0' is the
// exception. Empty text is an error here, while the tables for the other types take it as false,
// zero or empty. Numbers out of range share the integer wording.
TEST(Decode, Duration) {
    using ns = std::chrono::nanoseconds;
    // With T fixed to nanoseconds, literals of other units such as 90min and 1500ms are converted
    // when the row is built, so the comparison is in the unit of the field.
    runTable<ns>("cleaner", "interval",
                 {
                     {"30s", 30s},
                     {"30000000000", 30s},
                     {"3e10", 30s},
                     {"1h30m", 90min},
                     {"1.5s", 1500ms},
                     {"300ms", 300ms},
                     {"2us", 2us},
                     {"2µs", 2us},
                     {"-1m", -1min},
                     {"0", ns(0)},
                     {"'0'", ns(0)},
                     {"true", ns(1)},
                     {"\"\"", ns(0), "error decoding 'Cleaner.Interval': time: invalid duration \"\""},
                     {"'30000000000'", ns(0),
                      "error decoding 'Cleaner.Interval': time: missing unit in duration \"30000000000\""},
                     {"1d", ns(0), "error decoding 'Cleaner.Interval': time: unknown unit \"d\" in duration \"1d\""},
                     {"1e30", ns(0), "cannot parse 'Cleaner.Interval' as int: value 1e+30 out of range"},
                     {"9223372036854775808", ns(0),
                      "cannot parse 'Cleaner.Interval' as int: strconv.ParseInt: parsing \"9223372036854775808\": "
                      "value out of range"},
                     {"[1s]", ns(0),
                      "'Cleaner.Interval' expected type 'time.Duration', got unconvertible type '[]interface {}', "
                      "value: '[1s]'"},
                 },
                 [](const QuarantineConfig& c) { return c.Cleaner.Interval; });
}

// Text is split at commas and nothing is trimmed or dropped: 'pbl, rate' gives "pbl" and " rate",
// and 'a,,b,' gives four items, two of them empty. Items of a real list follow the rules for text
// fields, so true becomes "1" and null an empty string.
TEST(Decode, List) {
    using L = std::vector<std::string>;
    // A value that is not a list counts as a list of one, which is how 5 gives {"5"} and why {a:
    // 1} fails at index 0 for not being a string. The empty map is different and gives an empty
    // list.
    runTable<L>("zavozedi", "plugins",
                {
                    {"[pbl, rate]", L{"pbl", "rate"}},
                    {"\n    - pbl\n    - rate", L{"pbl", "rate"}},
                    {"pbl,rate", L{"pbl", "rate"}},
                    {"'pbl, rate'", L{"pbl", " rate"}},
                    {"pbl", L{"pbl"}},
                    {"'a,,b,'", L{"a", "", "b", ""}},
                    {"\"\"", L{}},
                    {"[]", L{}},
                    {"{}", L{}},
                    {"5", L{"5"}},
                    {"[1, true, ~, 1.5]", L{"1", "1", "", "1.5"}},
                    {"{a: 1}", L{},
                     "'Zavozedi.Plugins[0]' expected type 'string', got unconvertible type "
                     "'map[string]interface {}', value: 'map[a:1]'"},
                    {"[ok, [a]]", L{},
                     "'Zavozedi.Plugins[1]' expected type 'string', got unconvertible type "
                     "'[]interface {}', value: '[a]'"},
                },
                [](const QuarantineConfig& c) { return c.Zavozedi.Plugins; });
}

// The message names the kind of value found where the map should be. A list is called 'slice'
// here, whereas the messages for single fields call it '[]interface {}'.
TEST(Decode, SectionMustBeAMap) {
    struct Row {
        std::string yaml, error;
    };
    for (const auto& row : std::vector<Row>{
             {"logger: info", "'Logger' expected a map, got 'string'"},
             {"logger: 5", "'Logger' expected a map, got 'int'"},
             {"logger: 0.5", "'Logger' expected a map, got 'float64'"},
             {"logger: true", "'Logger' expected a map, got 'bool'"},
             {"logger: [a]", "'Logger' expected a map, got 'slice'"},
         }) {
        SCOPED_TRACE(row.yaml);
        auto r = decodeYAML(row.yaml);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Text(), "1 error(s) decoding:\n\n* " + row.error);
    }
    // A section without a value, or with an empty map, just stays empty.
    for (const char* yaml : {"logger:", "logger: ~", "logger: {}", ""}) {
        // The last of these texts is an empty document, which must parse as one without settings
        // and not fail for lacking a map.
        auto r = decodeYAML(yaml);
        SV_ASSERT_OK(r) << yaml;
        EXPECT_EQ(*r, QuarantineConfig{});
    }
}

// Unknown names are tried as a whole section with a map nested in it, and as one key inside a
// known section; the known key beside that one must still be decoded.
TEST(Decode, NamesMatchInAnyCaseAndUnknownKeysAreIgnored) {
    auto r = decodeYAML(
        "LOGGER: {LEVEL: debug}\n"
        "Cleaner: {ttlHOURS: 30, RootDir: /q}\n"
        "environment: {zefafile: /z}\n"
        "unknown: {deep: {er: 1}}\n"
        "storage: {nosuchkey: [1, 2], rootdir: /q}\n");
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->Logger.Level, "debug");
    EXPECT_EQ(r->Cleaner.TTLHours, 30);
    EXPECT_EQ(r->Cleaner.RootDir, "/q");
    EXPECT_EQ(r->Storage.RootDir, "/q");
    EXPECT_EQ(r->Environment.ZEFAFile, "/z");
}

// Decoding goes on after a failure, so one run reports the trouble in all three sections. The
// lines are sorted as text and not by section: a quote mark sorts before letters, and "cannot"
// before "error". Rewording a message can therefore move its line.
TEST(Decode, AllFailuresReportedTogetherInSortedOrder) {
    auto r = decodeYAML(
        "logger: {addcaller: yes, level: [x]}\n"
        "cleaner: {ttlhours: abc, interval: 5x}\n"
        "runtime: 7\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              "5 error(s) decoding:\n\n"
              "* 'Logger.Level' expected type 'string', got unconvertible type '[]interface {}', value: '[x]'\n"
              "* 'Runtime' expected a map, got 'int'\n"
              "* cannot parse 'Cleaner.TTLHours' as int: strconv.ParseInt: parsing \"abc\": invalid syntax\n"
              "* cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax\n"
              "* error decoding 'Cleaner.Interval': time: unknown unit \"x\" in duration \"5x\"");
}

// The conversions known from YAML hold for JSON too: quoted numbers, text split at commas, true as
// 1. A whole number written as 24.0 fits an integer field, and null leaves the text field empty.
TEST(Decode, JSONNumbersAndTexts) {
    auto r = decodeJSON(R"({
        "Cleaner": {"TTLHours": 24.0, "Interval": 30000000000, "OptimizeDBInterval": "1h", "Factor": 1,
                    "BatchSize": "100", "AvgMailSizeBytes": 9007199254740993},
        "logger": {"addcaller": "t", "level": 1.5, "outputpaths": "stdout,stderr"},
        "storage": {"maxconnections": true, "rootdir": null},
        "zavozedi": {"plugins": ["pbl", 2]}
    })");
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->Cleaner.TTLHours, 24);
    EXPECT_EQ(r->Cleaner.Interval, 30s);
    EXPECT_EQ(r->Cleaner.OptimizeDBInterval, 1h);
    EXPECT_EQ(r->Cleaner.Factor, 1.0);
    EXPECT_EQ(r->Cleaner.BatchSize, 100);
    // This is 2^53 + 1, the first whole number a double cannot hold; a detour through double would
    // give 9007199254740992.
    EXPECT_EQ(r->Cleaner.AvgMailSizeBytes, 9007199254740993);  // integers are kept exact
    EXPECT_TRUE(r->Logger.AddCaller);
    EXPECT_EQ(r->Logger.Level, "1.5");
    EXPECT_EQ(r->Logger.OutputPaths, (std::vector<std::string>{"stdout", "stderr"}));
    EXPECT_EQ(r->Storage.MaxConnections, 1);
    EXPECT_EQ(r->Storage.RootDir, "");
    EXPECT_EQ(r->Zavozedi.Plugins, (std::vector<std::string>{"pbl", "2"}));
}

// Both ends of the signed range decode. One past the maximum is reported with its exact digits,
// while one below the minimum is reported as a double, rounded to -9.223372036854776e+18.
TEST(Decode, JSONNumbersOutsideTheSignedRangeFail) {
    struct {
        std::string number;
        std::string error;  // empty: decodes to want
        // Stays 0 in the rows that must fail, where it is not read.
        int64_t want = 0;
    } cases[] = {
        {"-9223372036854775808", "", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", "", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808",
         "cannot parse 'Storage.MaxConnections' as int: strconv.ParseInt: parsing \"9223372036854775808\": value out "
         "of range"},
        {"-9223372036854775809",
         "cannot parse 'Storage.MaxConnections' as int: value -9.223372036854776e+18 out of range"},
        {"1e30", "cannot parse 'Storage.MaxConnections' as int: value 1e+30 out of range"},
        {"1e300", "cannot parse 'Storage.MaxConnections' as int: value 1e+300 out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // The number is pasted in without quotes, so that it is read as a JSON number and not as
        // text; the closing braces end the section and the document.
        auto r = decodeJSON(R"({"storage": {"maxconnections": )" + c.number + "}}");
        if (c.error.empty()) {
            SV_ASSERT_OK(r);
            EXPECT_EQ(r->Storage.MaxConnections, c.want);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().Text(), "1 error(s) decoding:\n\n* " + c.error);
        }
    }
}

// Three stages can fail: the text breaks off, the document is well formed but its top level is no
// object, or a value does not decode. The first two errors come from ParseJSON itself and carry
// its "While parsing config" head.
TEST(Decode, JSONErrors) {
    auto bad = ParseJSON("{\"logger\": ");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "While parsing config: unexpected end of JSON input");
    auto list = ParseJSON("[1]");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Text(),
              "While parsing config: json: cannot unmarshal array into Go value of type map[string]interface {}");
    auto r = decodeJSON(R"({"logger": {"addcaller": "on"}})");
    ASSERT_FALSE(r.has_value());
    // The field name is enough here, as the Switch table already checks the full message for "on".
    EXPECT_NE(r.error().Text().find("'Logger.AddCaller'"), std::string::npos);
}

// The JSON reader takes 10,000 levels, more than the settings tree is walked at.
TEST(ParseJSON, NestedDeeperThanTheBound) {
    // The surrounding map counts as a level too, so 63 lists inside it reach exactly 64 and pass,
    // and the 64th list is the first one too deep.
    auto nested = [](int levels) { return "{\"a\": " + std::string(levels, '[') + std::string(levels, ']') + "}"; };
    SV_EXPECT_OK(ParseJSON(nested(63)));
    // 9000 lists are still within what the reader takes, so the error must come from the bound of
    // 64 levels.
    for (int levels : {64, 9000}) {
        auto deep = ParseJSON(nested(levels));
        ASSERT_FALSE(deep.has_value());
        EXPECT_EQ(deep.error().Text(), "While parsing config: json: nested deeper than 64 levels");
    }
}

// Looks at the tree before any decoding, where the results of the tables above begin: yes stays
// text, so it later fails as a bool, and an integer too large for 64 bits becomes a double. Texts
// that merely resemble numbers or dates, such as 1.2.3, 1e and 2001-12-14, stay text, but "5." is
// a number. The !!str tag makes text of a plain 5.
TEST(ParseYAML, ScalarsResolveAsTheFileFormatTypesThem) {
    auto v = ParseYAML(
        "Hex: 0x1F\nquoted: '5'\nfloat: 1e3\nint: 1_000\nbig: 18446744073709551615\nhuge: 99999999999999999999\n"
        "date: 2001-12-14\nblock: |\n  x\nstr: !!str 5\nnull1:\nnull2: null\nyes: yes\ninf: -.inf\n"
        "ver: 1.2.3\ndot: 5.\nexp: 1e\n");
    SV_ASSERT_OK(v);
    EXPECT_EQ(*v->Find("hex"), Value(int64_t{31}));  // keys come back in lower case
    EXPECT_EQ(*v->Find("quoted"), Value("5"));
    EXPECT_EQ(*v->Find("float"), Value(1000.0));
    EXPECT_EQ(*v->Find("int"), Value(int64_t{1000}));
    EXPECT_EQ(*v->Find("big"), Value(uint64_t{18446744073709551615ULL}));
    EXPECT_EQ(*v->Find("huge"), Value(1e20));
    EXPECT_EQ(*v->Find("date"), Value("2001-12-14"));
    // The block style "|" keeps the final line break of its text.
    EXPECT_EQ(*v->Find("block"), Value("x\n"));
    EXPECT_EQ(*v->Find("str"), Value("5"));
    EXPECT_TRUE(v->Find("null1")->IsNull());
    EXPECT_TRUE(v->Find("null2")->IsNull());
    EXPECT_EQ(*v->Find("yes"), Value("yes"));
    EXPECT_EQ(*v->Find("inf"), Value(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(*v->Find("ver"), Value("1.2.3"));
    EXPECT_EQ(*v->Find("dot"), Value(5.0));
    EXPECT_EQ(*v->Find("exp"), Value("1e"));
}

// The second text is valid YAML, but a lone scalar, and settings need a map at the top.
TEST(ParseYAML, Errors) {
    auto bad = ParseYAML("logger: [a\n");
    ASSERT_FALSE(bad.has_value());
    // Just the start is compared, which leaves the line number and the parser's own wording open.
    EXPECT_TRUE(bad.error().Text().starts_with("While parsing config: yaml: line ")) << bad.error().Text();
    auto scalar = ParseYAML("just text\n");
    ASSERT_FALSE(scalar.has_value());
    EXPECT_EQ(scalar.error().Text(),
              "While parsing config: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into "
              "map[string]interface {}");
}

// The cases are copies of one record that passes, with at most one setting changed, so a message
// can be traced to its cause. The last case breaks all three rules at once to fix the order of the
// messages.
TEST(Check, EachFailedCheckInOrder) {
    QuarantineConfig ok;
    ok.Storage.RootDir = ok.Cleaner.RootDir = "/var/q";
    ok.Cleaner.TTLHours = 24;
    EXPECT_TRUE(Check(ok).empty());

    auto sentryOff = ok;
    sentryOff.Sentry.Enabled = false;  // an empty DSN is fine while reporting is off
    EXPECT_TRUE(Check(sentryOff).empty());

    auto trailing = ok;
    // The two paths are compared as text, so a trailing slash makes them differ even though they
    // name the same directory.
    trailing.Cleaner.RootDir = "/var/q/";
    EXPECT_EQ(Check(trailing), std::vector<std::string>{"storage root dir and cleaner root dir must be the same"});

    auto ttl = ok;
    ttl.Cleaner.TTLHours = 23;
    EXPECT_EQ(Check(ttl), std::vector<std::string>{"cleaner TTL must be greater than 24 hours"});

    auto all = ok;
    all.Cleaner.RootDir = "/other";
    all.Sentry.Enabled = true;
    all.Cleaner.TTLHours = 0;
    EXPECT_EQ(Check(all), (std::vector<std::string>{"storage root dir and cleaner root dir must be the same",
                                                    "sentry enabled but 'dsn' is missing",
                                                    "cleaner TTL must be greater than 24 hours"}));
    all.Sentry.Dsn = "https://k@host/1";
    // Filling in the DSN removes its own message and leaves the other two, so one check does not
    // hide another.
    EXPECT_EQ(Check(all).size(), 2u);
}

}  // namespace
}  // namespace sv::config
