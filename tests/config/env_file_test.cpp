// The env-file reader: the common NAME=value format, and loading without replacing variables already set.
#include "config/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testing/status.h"

namespace sv::config {
namespace {

// A fixed lookup in place of the process environment keeps the expected values the same on every
// machine. For a name it does not know it gives nullopt, and the table below shows such a
// reference turning into nothing.
std::optional<std::string> fakeEnv(const std::string& name) {
    if (name == "FROM_ENV") return "env-value";
    return std::nullopt;
}

// A # starts a comment after a space but not inside a#b. Single quotes keep everything literally,
// line breaks and $ included, while double quotes resolve escapes and references. The word export
// is dropped when a name follows it, but export=1 sets a variable of that name.
TEST(ParseEnvFile, Spellings) {
    struct Row {
        std::string text;
        std::vector<EnvVar> want;
    };
    // References look at earlier lines of the text and at the lookup. In
    // $FROM_ENV/${NOT_SET}/$lower the first comes from the lookup, the second becomes empty, and
    // the third is kept as written, because a lower-case name after $ is not taken as a reference.
    // A backslash before $ keeps the sign.
    const std::vector<Row> rows = {
        {"A=1", {{"A", "1"}}},
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"export A=1", {{"A", "1"}}},
        {"export   A=1", {{"A", "1"}}},
        {"export=1", {{"export", "1"}}},
        {"  A  =   spaced value  ", {{"A", "spaced value"}}},
        {"# comment\n\n   # indented comment\nA=1", {{"A", "1"}}},
        {"A=1 # trailing comment", {{"A", "1"}}},
        {"A=a#b", {{"A", "a#b"}}},
        {"A=", {{"A", ""}}},
        {"A=\nB=2", {{"A", ""}, {"B", "2"}}},
        {"A: yaml style", {{"A", "yaml style"}}},
        {"lower.dotted_Name=1", {{"lower.dotted_Name", "1"}}},
        {"A='single # not a comment $B'", {{"A", "single # not a comment $B"}}},
        {"A='two\nlines'", {{"A", "two\nlines"}}},
        {"A=\"a\\nb\\rc\"", {{"A", "a\nb\rc"}}},
        {"A=\"say \\\"hi\\\" \\\\ back\"", {{"A", "say \"hi\" \\ back"}}},
        {"A=\"x\" # comment", {{"A", "x"}}},
        {"A=1\nB=${A}-$A-\\$A", {{"A", "1"}, {"B", "1-1-$A"}}},
        {"A=1\nB=\"${A} \\$A\"", {{"A", "1"}, {"B", "1 $A"}}},
        {"B=$FROM_ENV/${NOT_SET}/$lower", {{"B", "env-value//$lower"}}},
        {"A=1\nA=2", {{"A", "2"}}},
        {"A=a=b", {{"A", "a=b"}}},
        {"", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = ParseEnvFile(row.text, fakeEnv);
        SV_ASSERT_OK(got);
        EXPECT_EQ(*got, row.want);
    }
}

// The text quoted after "near" ends with the line at fault, so B=1 does not appear in it. A line
// end does not close a quoted value, yet the message for an open quote shows its first line only.
TEST(ParseEnvFile, Malformed) {
    struct Row {
        std::string text, error;
    };
    const std::vector<Row> rows = {
        {"NOEQUALS", "unexpected end of variable name near \"NOEQUALS\""},
        {"NOEQUALS\nB=1", "unexpected character \"\\n\" in variable name near \"NOEQUALS\""},
        {"BAD KEY=1", "unexpected character \"K\" in variable name near \"BAD KEY=1\""},
        {"-A=1", "unexpected character \"-\" in variable name near \"-A=1\""},
        {"=1", "unexpected character \"=\" in variable name near \"=1\""},
        {"A=\"open\nB=1", "unterminated quoted value \"open"},
        {"A='open", "unterminated quoted value 'open"},
        {"A=\"x\" junk", "unexpected character \"j\" after quoted value near \"\\\"x\\\" junk\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = ParseEnvFile(row.text, nullptr);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), row.error);
    }
}

// Every reference copies its value: lines that double the one before would outgrow any memory by line 30.
TEST(ParseEnvFile, ReferencesBringInAtMostAMebibyteInAll) {
    std::string text = "V0=xxxxxxxx\n";
    // Each line refers twice to the one before, so line i holds 8 * 2^i bytes: 16 for V1, 524288
    // for V16. Without the bound, V28 alone would take 2 GiB.
    for (int i = 1; i < 29; i++)
        text += "V" + std::to_string(i) + "=${V" + std::to_string(i - 1) + "}${V" + std::to_string(i - 1) + "}\n";
    auto got = ParseEnvFile(text, nullptr);
    ASSERT_FALSE(got.has_value());
    // V16 brings in 8 * (2^17 - 2) bytes in all, 16 short of the bound; V17's first reference passes it.
    EXPECT_EQ(got.error().Text(), "references expand to more than 1048576 bytes in all near \"V17=${V16}${V16}\"");

    // Up to the bound, references work, also to the environment.
    const std::string big(64 * 1024, 'b');
    // Only bytes copied by references count, not the 65536 written out for BIG. The fifteen copies
    // take 983040 and env-value adds 9, so 983049 of the 1048576 are used; with BIG's own text
    // counted, this would already be too much.
    std::string fits = "BIG=" + big + "\n";
    for (int i = 0; i < 15; i++) fits += "C" + std::to_string(i) + "=\"$BIG\"\n";
    fits += "D=${FROM_ENV}\n";
    auto ok = ParseEnvFile(fits, fakeEnv);
    SV_ASSERT_OK(ok);
    // BIG, then C0 to C14, then D: 1 + 15 + 1 entries, which puts C14 at index 15 and D at index
    // 16.
    ASSERT_EQ(ok->size(), 17u);
    EXPECT_EQ((*ok)[15].value, big);
    EXPECT_EQ((*ok)[16], (EnvVar{"D", "env-value"}));
    // Sixteen copies of BIG alone would come to exactly 1048576 and fit. The 9 bytes from the
    // lookup push the sum over, which shows that they count as well.
    auto over = ParseEnvFile(fits + "E=$BIG\n", fakeEnv);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Text(), "references expand to more than 1048576 bytes in all near \"E=$BIG\"");
}

// Many lines: each name is found by its index, a later line replaces the value in the first one's place.
TEST(ParseEnvFile, ManyLines) {
    std::string text;
    // Comparing each new name with all earlier ones would take about 800 million comparisons at
    // this size.
    const int n = 40000;
    for (int i = 0; i < n; i++) text += "NAME_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    text += "NAME_7=again\nLAST=${NAME_39999}-$NAME_0\n";
    auto got = ParseEnvFile(text, nullptr);
    SV_ASSERT_OK(got);
    // The second NAME_7 adds no entry, LAST adds one.
    ASSERT_EQ(got->size(), static_cast<size_t>(n + 1));
    EXPECT_EQ((*got)[7], (EnvVar{"NAME_7", "again"}));
    EXPECT_EQ((*got)[n - 1], (EnvVar{"NAME_39999", "v39999"}));
    EXPECT_EQ(got->back(), (EnvVar{"LAST", "v39999-v0"}));
}

// Gives each test a directory of its own and removes it afterwards. The environment is not
// restored, as it belongs to the whole process, so a test must itself set or clear the variables
// it relies on.
class LoadEnvFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(LoadEnvFileTest, SetsOnlyVariablesNotSetYet) {
    ::setenv("CFGTEST_PRESET", "warn", 1);
    ::setenv("CFGTEST_EMPTY", "", 1);
    ::unsetenv("CFGTEST_NEW");
    auto path = write("vars.env", "CFGTEST_PRESET=debug\nCFGTEST_EMPTY=filled\nCFGTEST_NEW='from file'\n");
    auto r = LoadEnvFile(path);
    SV_ASSERT_OK(r);
    // True tells that a file was loaded, as opposed to the false for an absent one.
    EXPECT_TRUE(*r);
    EXPECT_STREQ(std::getenv("CFGTEST_PRESET"), "warn");
    EXPECT_STREQ(std::getenv("CFGTEST_EMPTY"), "");  // set, even if empty: kept
    EXPECT_STREQ(std::getenv("CFGTEST_NEW"), "from file");
    ::unsetenv("CFGTEST_PRESET");
    ::unsetenv("CFGTEST_EMPTY");
    ::unsetenv("CFGTEST_NEW");
}

TEST_F(LoadEnvFileTest, MissingFileIsNoError) {
    auto r = LoadEnvFile(dir_ + "/absent.env");
    SV_ASSERT_OK(r);
    EXPECT_FALSE(*r);
    // An empty path counts as no file at all and gives the same result as a missing one.
    auto empty = LoadEnvFile("");
    SV_ASSERT_OK(empty);
    EXPECT_FALSE(*empty);
}

// Only absence is forgiven. A directory in place of the file, or a path that leads through a plain
// file, is an error that names the path.
TEST_F(LoadEnvFileTest, UnreadableOrMalformedFails) {
    auto isDir = LoadEnvFile(dir_);
    ASSERT_FALSE(isDir.has_value());
    EXPECT_EQ(isDir.error().Text(), "read " + dir_ + ": is a directory");

    auto notDir = LoadEnvFile(write("plain", "A=1") + "/x.env");
    ASSERT_FALSE(notDir.has_value());
    EXPECT_EQ(notDir.error().Text(), "open " + dir_ + "/plain/x.env: not a directory");

    ::unsetenv("CFGTEST_PARTIAL");
    // The valid line stands before the broken one, so setting variables while still reading would
    // show up here.
    auto bad = LoadEnvFile(write("bad.env", "CFGTEST_PARTIAL=1\nNOEQUALS\n"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(std::getenv("CFGTEST_PARTIAL"), nullptr);  // nothing is set from a malformed file
}

// A file of many lines is added at once; the environment stays one the library's own calls work on.
TEST_F(LoadEnvFileTest, ManyVariablesAndTheEnvironmentAfterThem) {
    ::setenv("CFGTEST_MANY_1", "preset", 1);
    std::string text;
    for (int i = 0; i < 40000; i++) text += "CFGTEST_MANY_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    std::vector<std::string> names;
    auto r = LoadEnvFile(write("many.env", text), &names);
    SV_ASSERT_OK(r);
    // CFGTEST_MANY_1 keeps its preset value and is still counted, so the list holds the names
    // found in the file and not just those newly set.
    EXPECT_EQ(names.size(), 40000u);
    EXPECT_STREQ(std::getenv("CFGTEST_MANY_0"), "v0");
    EXPECT_STREQ(std::getenv("CFGTEST_MANY_1"), "preset");
    EXPECT_STREQ(std::getenv("CFGTEST_MANY_39999"), "v39999");
    // Replacing, adding and removing each change the environment in a different way after the bulk
    // load. CFGTEST_MANY_3 is read afterwards to show that its neighbour's removal did not lose
    // it.
    ASSERT_EQ(::setenv("CFGTEST_MANY_0", "changed", 1), 0);
    ASSERT_EQ(::setenv("CFGTEST_AFTER", "added", 1), 0);
    ASSERT_EQ(::unsetenv("CFGTEST_MANY_2"), 0);
    EXPECT_STREQ(std::getenv("CFGTEST_MANY_0"), "changed");
    EXPECT_STREQ(std::getenv("CFGTEST_AFTER"), "added");
    EXPECT_EQ(std::getenv("CFGTEST_MANY_2"), nullptr);
    EXPECT_STREQ(std::getenv("CFGTEST_MANY_3"), "v3");
    // A second load of the same file sets nothing anew.
    SV_ASSERT_OK(LoadEnvFile(write("many.env", text)));
    EXPECT_STREQ(std::getenv("CFGTEST_MANY_0"), "changed");
    ::unsetenv("CFGTEST_AFTER");
}

}  // namespace
}  // namespace sv::config
