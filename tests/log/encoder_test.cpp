/*
 * Compares the log encoder's output, character by character, with complete expected strings: level
 * names, times, caller positions, field lists and whole console and JSON lines. The cases share
 * one fixed instant with nine fractional digits, so cutting to milliseconds shows. Functions that
 * take no offset argument get their zone from the process, and their tests pin it with ScopedTZ.
 * That changes the environment of the whole process, so these tests must not run in parallel
 * threads.
 */
#include "log/encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace sv::log {
namespace {

using namespace std::chrono;

// 2025-01-16T09:13:27.123456789Z
const system_clock::time_point kInstant = sys_days{2025y / 1 / 16} + 9h + 13min + 27s + 123456789ns;

// Any other text, even "panic" and "fatal", gives Info instead of an error, so the highest
// threshold a name can select is dpanic.
TEST(LevelTest, OnlyExactLowerCaseNamesSelectALevel) {
    const struct {
        const char* name;
        Level want;
    } cases[] = {
        {"debug", Level::Debug},   {"info", Level::Info},  {"warn", Level::Warn},    {"error", Level::Error},
        {"dpanic", Level::DPanic}, {"DEBUG", Level::Info}, {"Debug", Level::Info},   {"", Level::Info},
        {"panic", Level::Info},    {"fatal", Level::Info}, {"warning", Level::Info}, {" debug", Level::Info},
    };
    // The quotes in the failure text make the empty name and the leading space of " debug"
    // visible.
    for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << '"' << c.name << '"';
}

TEST(LevelTest, WrittenInCapitals) {
    const struct {
        Level lvl;
        const char* text;
    } cases[] = {{Level::Debug, "DEBUG"},   {Level::Info, "INFO"},   {Level::Warn, "WARN"},  {Level::Error, "ERROR"},
                 {Level::DPanic, "DPANIC"}, {Level::Panic, "PANIC"}, {Level::Fatal, "FATAL"}};
    for (const auto& c : cases) EXPECT_EQ(LevelText(c.lvl), c.text);
}

// Milliseconds are cut, not rounded: 999999us prints as .999 and the year stays 2024. One
// millisecond before the epoch must round down to the previous second, giving 23:59:59.999 rather
// than a negative fraction.
TEST(TimeTest, MillisecondsTruncatedAndOffsetWithoutColon) {
    const struct {
        system_clock::time_point t;
        // Seconds east of UTC: -12600 is three and a half hours west, so 09:13 becomes 05:43 with
        // -0330. Zero prints as Z, not +0000.
        long offset;
        const char* want;
    } cases[] = {
        {kInstant, 0, "2025-01-16T09:13:27.123Z"},
        {kInstant, 7200, "2025-01-16T11:13:27.123+0200"},
        {kInstant, -12600, "2025-01-16T05:43:27.123-0330"},
        {kInstant, 14 * 3600, "2025-01-16T23:13:27.123+1400"},
        {kInstant, 15 * 3600, "2025-01-17T00:13:27.123+1500"},  // the date follows the offset
        {sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 999999us, 0, "2024-12-31T23:59:59.999Z"},
        {sys_days{2024y / 2 / 29}, 0, "2024-02-29T00:00:00.000Z"},
        {system_clock::time_point{} - 1ms, 0, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t, c.offset), c.want);
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // Copied at once, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A variable that was absent is removed again, not set to empty, since the C library treats
    // the two differently. The last tzset makes it drop the test's zone.
    ~ScopedTZ() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// Each zone has its own block, so its destructor restores TZ before the next one is set.
TEST(TimeTest, LocalTimeUsesTheProcessZone) {
    {
        ScopedTZ tz("UTC0");
        EXPECT_EQ(FormatLocalTime(kInstant), "2025-01-16T09:13:27.123Z");
    }
    {
        ScopedTZ tz("XST-2");  // POSIX sign: two hours east of UTC
        EXPECT_EQ(FormatLocalTime(kInstant), "2025-01-16T11:13:27.123+0200");
    }
    {
        // A positive POSIX value lies west of UTC: 09:13 less five hours is 04:13, written with
        // -0500.
        ScopedTZ tz("XST5");
        EXPECT_EQ(FormatLocalTime(kInstant), "2025-01-16T04:13:27.123-0500");
    }
}

// Everything before the last two path parts is cut; a path with one slash or none stays whole.
TEST(CallerTest, LastDirectoryAndFileName) {
    const struct {
        const char* file;
        unsigned line;
        const char* want;
    } cases[] = {
        {"/work/main/src/models/am/limits.cpp", 42, "am/limits.cpp:42"},
        {"src/log/log.cpp", 7, "log/log.cpp:7"},
        {"log/log.cpp", 7, "log/log.cpp:7"},
        {"log.cpp", 1, "log.cpp:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(CallerText(c.file, c.line), c.want);
}

TEST(FieldsTest, ValuesOfEveryKind) {
    const struct {
        Field f;
        const char* want;
    } cases[] = {
        {String("s", "plain"), R"({"s": "plain"})"},
        {String("s", "q\"b\\n\nt\tr\r"), R"({"s": "q\"b\\n\nt\tr\r"})"},
        {String("s", "<a>&"), R"({"s": "\u003ca\u003e\u0026"})"},
        {String("s", "bad\xff"), R"({"s": "bad\ufffd"})"},
        {String("s", "\x01"), R"({"s": "\u0001"})"},
        {String("s", "żółw"), R"({"s": "żółw"})"},
        {String("s", ""), R"({"s": ""})"},
        {String("k\"ey", "v"), R"({"k\"ey": "v"})"},
        {Int("i", -42), R"({"i": -42})"},
        {Int("i", std::numeric_limits<int64_t>::min()), R"({"i": -9223372036854775808})"},
        {Uint("u", std::numeric_limits<uint64_t>::max()), R"({"u": 18446744073709551615})"},
        {Float("f", 1.0), R"({"f": 1})"},
        {Float("f", 0.25), R"({"f": 0.25})"},
        {Float("f", 1e-7), R"({"f": 1e-7})"},
        {Float("f", std::nan("")), R"({"f": "NaN"})"},
        {Float("f", std::numeric_limits<double>::infinity()), R"({"f": "+Inf"})"},
        {Float("f", -std::numeric_limits<double>::infinity()), R"({"f": "-Inf"})"},
        {Bool("b", true), R"({"b": true})"},
        {Bool("b", false), R"({"b": false})"},
        {Duration("d", 1500us), R"({"d": 1.5})"},
        {Duration("d", 2s), R"({"d": 2000})"},
        {Duration("d", 0ns), R"({"d": 0})"},
        {Duration("d", 1ns), R"({"d": 0.000001})"},
        {Strings("l", {"a", "b\"c"}), R"({"l": ["a", "b\"c"]})"},
        {Strings("l", {}), R"({"l": []})"},
        {Raw("r", R"({"x":1})"), R"({"r": {"x":1}})"},
        {Field{"n", nullptr}, R"({"n": null})"},
        {Err(base::Error("open /x: no such file or directory")), R"({"error": "open /x: no such file or directory"})"},
        {NamedErr("cause", base::Error("boom")), R"({"cause": "boom"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeFields({}, {c.f}), c.want) << c.f.key;
}

// Keys are not sorted: "b" stays before "a" because it was given first.
TEST(FieldsTest, FixedFieldsFirstThenOwnInOrder) {
    EXPECT_EQ(EncodeFields({String("component", "Cleaner"), Int("n", 1)}, {String("b", "x"), String("a", "y")}),
              R"({"component": "Cleaner", "n": 1, "b": "x", "a": "y"})");
    // Repeated keys are kept as given.
    EXPECT_EQ(EncodeFields({Int("n", 1)}, {Int("n", 2)}), R"({"n": 1, "n": 2})");
}

// An absent caller or an empty field list takes its tab with it, so the number of columns varies
// from line to line.
TEST(ConsoleTest, LineLayout) {
    ScopedTZ tz("UTC0");
    const Entry e{kInstant, Level::Warn, "quarantine is starting", "/src/apiserver/server.cpp", 17};
    const struct {
        bool caller;
        Fields fixed;
        Fields own;
        const char* want;
    } cases[] = {
        {false, {}, {}, "2025-01-16T09:13:27.123Z\tWARN\tquarantine is starting\n"},
        {true, {}, {}, "2025-01-16T09:13:27.123Z\tWARN\tapiserver/server.cpp:17\tquarantine is starting\n"},
        {false,
         {},
         {String("version", "v")},
         "2025-01-16T09:13:27.123Z\tWARN\tquarantine is starting\t{\"version\": \"v\"}\n"},
        {true,
         {String("component", "C")},
         {Int("n", 3)},
         "2025-01-16T09:13:27.123Z\tWARN\tapiserver/server.cpp:17\tquarantine is starting\t"
         "{\"component\": \"C\", \"n\": 3}\n"},
        {false,
         {String("component", "C")},
         {},
         "2025-01-16T09:13:27.123Z\tWARN\tquarantine is starting\t{\"component\": \"C\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeConsole(e, c.caller, c.fixed, c.own), c.want);
}

// Nothing is escaped in a console message, so a newline inside it splits the entry over two lines.
// An empty message still keeps the tab before it.
TEST(ConsoleTest, MessageIsWrittenRaw) {
    ScopedTZ tz("UTC0");
    const Entry e{kInstant, Level::Info, "a \"quoted\"\ttab\nline <&>", "x.cpp", 1};
    EXPECT_EQ(EncodeConsole(e, false, {}, {}), "2025-01-16T09:13:27.123Z\tINFO\ta \"quoted\"\ttab\nline <&>\n");
    const Entry empty{kInstant, Level::Error, "", "x.cpp", 1};
    EXPECT_EQ(EncodeConsole(empty, false, {}, {}), "2025-01-16T09:13:27.123Z\tERROR\t\n");
}

// Unlike the console layout, the level is in lower case, the message is escaped and no space
// follows a colon or comma. Fields join the same object after msg, fixed ones first, and the
// caller stands between time and msg.
TEST(JSONLineTest, OneCompactObjectPerLine) {
    ScopedTZ tz("UTC0");
    const Entry e{kInstant, Level::Info, "hi \"x\"", "a/b/c.cpp", 9};
    EXPECT_EQ(EncodeJSONLine(e, false, {String("component", "C")}, {Int("n", 1)}),
              "{\"level\":\"info\",\"time\":\"2025-01-16T09:13:27.123Z\",\"msg\":\"hi \\\"x\\\"\","
              "\"component\":\"C\",\"n\":1}\n");
    EXPECT_EQ(EncodeJSONLine(e, true, {}, {}),
              "{\"level\":\"info\",\"time\":\"2025-01-16T09:13:27.123Z\",\"caller\":\"b/c.cpp:9\","
              "\"msg\":\"hi \\\"x\\\"\"}\n");
}

}  // namespace
}  // namespace sv::log
