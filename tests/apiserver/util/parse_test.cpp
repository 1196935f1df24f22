/*
 * Checks how request parameters given as text become integers and booleans, and that unreadable
 * text yields zero or false plus a log line naming the parameter. The fixture's logger writes to a
 * scratch file, which Lines() reads back, so value and log are checked together. The file collects
 * lines for the length of a test, so the integer test empties it after each failing case.
 */
#include "apiserver/util/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "log/capture.h"
#include "log/log.h"

namespace sv::apiserver::util {
namespace {

// The form a text takes inside a JSON string of the log line.
std::string esc(std::string s) {
    // Escapes just the double quote, which is enough because no text in the table holds a
    // backslash or control character: parsing "abc" becomes parsing \"abc\".
    std::string out;
    for (char c : s) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

// A logger writing to a scratch file; Lines() reads what it wrote.
class ParseTest : public ::testing::Test {
protected:
    ParseTest() : logger_(*log::NewLogger("debug", false, {dir_.File("log")})) {}
    std::vector<std::string> Lines() {
        // Flushes the logger first, so that lines still buffered are not missed.
        logger_.Sync();
        return testing::Lines(testing::ReadFile(dir_.File("log")));
    }
    // Must stay declared before logger_, whose initializer takes the log path from it.
    testing::TempDir dir_;
    log::Logger logger_;
};

TEST_F(ParseTest, IntegersReadBase10WithSignWithin64Bits) {
    struct Case {
        std::string in;
        int64_t want;
        std::string error;  // "" when the value reads
    };
    const Case cases[] = {
        {"", 0, ""},
        {"5", 5, ""},
        {"+7", 7, ""},
        {"-12", -12, ""},
        {"007", 7, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
        {"abc", 0, "parsing \"abc\": invalid syntax"},
        {"1.5", 0, "parsing \"1.5\": invalid syntax"},
        {" 1", 0, "parsing \" 1\": invalid syntax"},
        {"+", 0, "parsing \"+\": invalid syntax"},
        {"0x10", 0, "parsing \"0x10\": invalid syntax"},
        {"1_000", 0, "parsing \"1_000\": invalid syntax"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInt(c.in, "limit", logger_), c.want) << c.in;
        EXPECT_EQ(ParseInt64(c.in, "since", logger_), c.want) << c.in;
        auto lines = Lines();
        if (c.error.empty()) {
            EXPECT_TRUE(lines.empty()) << c.in;
            continue;
        }
        // One line per call, in call order: ParseInt wrote the first, ParseInt64 the second. They
        // differ in the parameter and in the function named in the error.
        ASSERT_EQ(lines.size(), 2u) << c.in;
        EXPECT_NE(lines[0].find("failed to convert param to int"), std::string::npos);
        EXPECT_NE(lines[0].find("\"param\": \"limit\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(esc("strconv.Atoi: " + c.error)), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("\"param\": \"since\""), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(esc("strconv.ParseInt: " + c.error)), std::string::npos) << lines[1];
        // Without this the next case would count these two lines as its own.
        std::filesystem::resize_file(dir_.File("log"), 0);
    }
}

TEST_F(ParseTest, BooleansAnyCaseOfTheSixWords) {
    for (std::string t : {"1", "t", "T", "true", "TRUE", "True", "tRuE"})
        EXPECT_TRUE(ParseBoolean(t, "raw", logger_)) << t;
    // Empty text counts as false and, like the six words, logs nothing.
    for (std::string f : {"0", "f", "F", "false", "FALSE", "fAlSe", ""})
        EXPECT_FALSE(ParseBoolean(f, "raw", logger_)) << f;
    EXPECT_TRUE(Lines().empty());

    EXPECT_FALSE(ParseBoolean("Yes", "with_domains", logger_));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed to convert param to bool"), std::string::npos);
    EXPECT_NE(lines[0].find("\"paramValue\": \"Yes\""), std::string::npos) << lines[0];
    // The error quotes "yes" while paramValue keeps "Yes": the text is lowercased for parsing, but
    // logged as it came.
    EXPECT_NE(lines[0].find("strconv.ParseBool: parsing \\\"yes\\\": invalid syntax"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace sv::apiserver::util
