/*
 * Checks how three identifiers are loaded from files, served by getters and refreshed. Each test
 * writes files into a temporary directory, runs the loading code and compares the three getters as
 * one vector. The values and the configured paths live outside the fixture, so SetUp puts both
 * back to a known state. Init keeps the values it stored before a later step failed, while a
 * refresh changes nothing unless every file can be read, and the tests pin both behaviours.
 */
#include "stat/environment/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/os_error.h"
#include "config/config.h"
#include "db/db_testing.h"
#include "testing/status.h"

namespace sv::stat::environment {
namespace {

using namespace std::chrono_literals;

class EnvironmentTest : public ::testing::Test {
protected:
    // Also called by hand between the cases of InitErrorChains, so it has to restore everything a
    // case can change in the config and the stored values. It leaves the files alone.
    void SetUp() override {
        auto& env = config::Instance().Environment;
        env = {};
        env.ZEFAFile = dir_.file("zefa");
        env.ZEFATokenFile = dir_.file("zefa-token");
        env.LicenseFile = dir_.file("license.json");
        setZEFA(std::string(kUninitialized));
        setToken(std::string(kUninitialized));
        setLicenseId(std::string(kUninitialized));
    }
    void TearDown() override { config::Instance().Environment = {}; }

    // Replaces the whole file, and binary mode keeps "\r\n" as given. The temporary stream closes
    // before the function returns, so a reader started afterwards finds the full content.
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(dir_.file(name), std::ios::binary | std::ios::trunc) << content;
    }
    void WriteAll(const std::string& zefa, const std::string& token, const std::string& license) const {
        Write("zefa", zefa);
        Write("zefa-token", token);
        Write("license.json", license);
    }
    // The order is ZEFA, token, license id, and every expected vector follows it.
    static std::vector<std::string> Values() { return {ZEFA(), Token(), LicenseID()}; }
    static std::vector<std::string> Uninitialized() {
        return {std::string(kUninitialized), std::string(kUninitialized), std::string(kUninitialized)};
    }

    db::testing::TempDir dir_;
    db::testing::LogCapture log_;
};

TEST_F(EnvironmentTest, GettersBeforeInitAreUninitialized) { EXPECT_EQ(Values(), Uninitialized()); }

// U+00A0 and U+3000 take several bytes in UTF-8, so trimming has to recognize whole characters.
// The extra license key is ignored.
TEST_F(EnvironmentTest, InitReadsTrimmedValues) {
    // Blanks, tabs, line ends and other Unicode white space go at both ends; inner white space stays.
    WriteAll("\t zefa-1 \r\n", "\u00a0tok en\u3000\n", R"({"id": "lic-7", "other": 1})");
    SV_ASSERT_OK(Init());
    EXPECT_EQ(Values(), (std::vector<std::string>{"zefa-1", "tok en", "lic-7"}));
}

TEST_F(EnvironmentTest, WhiteSpaceOnlyFileIsAnEmptyValue) {
    WriteAll(" \n\t", "tok", "{}");
    SV_ASSERT_OK(Init());
    EXPECT_EQ(Values(), (std::vector<std::string>{"", "tok", ""}));
}

// Calls readLicenseId directly, so the errors lack the "error initializing license id: error
// getting license id: " prefix that Init puts in front.
TEST_F(EnvironmentTest, LicenseDecoding) {
    struct Case {
        std::string content;
        std::string id;     // when it decodes
        std::string error;  // otherwise
    };
    // A missing or null id, and even a bare null document, decode to an empty id without an error.
    // "not json" starts like null, which is why the complaint is about its second letter.
    const std::vector<Case> cases = {
        {R"({"id":"a1"})", "a1", ""},
        {R"({"ID":"upper"})", "upper", ""},  // keys match regardless of case
        {R"({"id":null})", "", ""},
        {R"({"name":"x"})", "", ""},
        {"null", "", ""},
        {R"({"id":5})", "", "json: cannot unmarshal number into field License.id of type string"},
        {"", "", "unexpected end of JSON input"},
        {"not json", "", "invalid character 'o' in literal null (expecting 'u')"},
        {"[]", "", "json: cannot unmarshal array into value of type License"},
    };
    for (const auto& c : cases) {
        Write("license.json", c.content);
        auto id = readLicenseId();
        if (c.error.empty()) {
            SV_ASSERT_OK(id) << c.content;
            EXPECT_EQ(*id, c.id) << c.content;
        } else {
            ASSERT_FALSE(id.has_value()) << c.content;
            EXPECT_EQ(id.error().Text(), c.error) << c.content;
        }
    }
}

// Init handles ZEFA and token first, then the license. A missing token leaves ZEFA unset as well,
// whereas a license failure comes after both were stored, hence "z" and "t" in the last two cases.
TEST_F(EnvironmentTest, InitErrorChains) {
    const std::string zefa = dir_.file("zefa");
    const std::string token = dir_.file("zefa-token");
    const std::string license = dir_.file("license.json");
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string error;
        std::vector<std::string> values;  // after the failed Init
        // True for the storage id failures, which add one log line besides the returned error.
        bool logged;                      // "error getting ZEFA"
    };
    const std::vector<Case> cases = {
        {"no ZEFA file", [&] { std::filesystem::remove(zefa); },
         "error initializing storage id: error getting ZEFA: error reading ZEFA file: open " + zefa +
             ": no such file or directory",
         Uninitialized(), true},
        {"no token file", [&] { std::filesystem::remove(token); },
         "error initializing storage id: error getting ZEFA: error reading ZEFA-token file: open " + token +
             ": no such file or directory",
         Uninitialized(), true},
        {"ZEFA path is a directory",
         [&] {
             // The regular file has to go before a directory can take its name. Opening a
             // directory succeeds and reading it fails, so the expected text says "read" and not
             // "open".
             std::filesystem::remove(zefa);
             std::filesystem::create_directory(zefa);
         },
         "error initializing storage id: error getting ZEFA: error reading ZEFA file: read " + zefa +
             ": is a directory",
         Uninitialized(), true},
        {"empty ZEFA path", [&] { config::Instance().Environment.ZEFAFile = ""; },
         "error initializing storage id: error getting ZEFA: error reading ZEFA file: open : no such file or "
         "directory",
         Uninitialized(), true},
        {"no license file",
         [&] { std::filesystem::remove(license); },
         "error initializing license id: error getting license id: error reading license file: open " + license +
             ": no such file or directory",
         {"z", "t", std::string(kUninitialized)},
         false},
        {"license id is a number",
         [&] { Write("license.json", R"({"id": 42})"); },
         "error initializing license id: error getting license id: json: cannot unmarshal number into field "
         "License.id of type string",
         {"z", "t", std::string(kUninitialized)},
         false},
    };
    for (const auto& c : cases) {
        SetUp();
        // An earlier case leaves a directory at this path, which WriteAll could not overwrite.
        // remove_all also accepts a path that does not exist.
        std::filesystem::remove_all(zefa);
        WriteAll("z", "t", R"({"id":"l"})");
        // Runs last, so each case breaks one thing in an otherwise valid setup.
        c.prepare();
        // log_ collects over the whole loop, so only the growth counts: the second case starts at
        // 1 and must end at 2, and the license cases must stay at 4.
        const size_t before = log_.WithMessage("error getting ZEFA").size();
        auto st = Init();
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().Text(), c.error) << c.name;
        EXPECT_EQ(Values(), c.values) << c.name;
        EXPECT_EQ(log_.WithMessage("error getting ZEFA").size(), before + (c.logged ? 1 : 0)) << c.name;
    }
}

// Tests the error's cause and not its text: the not-found condition must still be recognized after
// each function has wrapped it.
TEST_F(EnvironmentTest, InnerCausesStayAttached) {
    auto st = readZEFA();  // no files at all
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::IsNotExist(st.error()));
    auto init = initZEFA();
    ASSERT_FALSE(init.has_value());
    EXPECT_TRUE(base::IsNotExist(init.error())) << "error getting ZEFA keeps its cause";
}

// Anything below one second, zero and negative values included, falls back to 30 minutes. One
// second is the smallest period that is kept.
TEST_F(EnvironmentTest, RefreshPeriod) {
    EXPECT_EQ(RefreshPeriod(0ns), 30min);
    EXPECT_EQ(RefreshPeriod(999ms), 30min);
    EXPECT_EQ(RefreshPeriod(-5s), 30min);
    EXPECT_EQ(RefreshPeriod(1s), 1s);
    EXPECT_EQ(RefreshPeriod(2h), 2h);
}

TEST_F(EnvironmentTest, RefreshIsAllOrNothing) {
    WriteAll("z1", "t1", R"({"id":"l1"})");
    SV_ASSERT_OK(Init());

    // Only the license fails: none of the three changes, though the other two files did.
    WriteAll("z2", "t2", R"({"id": 2})");
    // Performs a single refresh on the test's thread, with no timer involved.
    updateEnvironmentVariables();
    EXPECT_EQ(Values(), (std::vector<std::string>{"z1", "t1", "l1"}));
    ASSERT_EQ(log_.WithMessage("error getting license id").size(), 1u);
    EXPECT_NE(log_.WithMessage("error getting license id")[0].find("json: cannot unmarshal number"), std::string::npos);

    // The license file still holds the numeric id, so now both sources are bad and the first
    // values must survive again.
    std::filesystem::remove(dir_.file("zefa-token"));
    updateEnvironmentVariables();
    EXPECT_EQ(Values(), (std::vector<std::string>{"z1", "t1", "l1"}));
    EXPECT_EQ(log_.WithMessage("error getting ZEFA").size(), 1u);

    // Earlier failures leave nothing behind that blocks a later refresh: once all files are good,
    // all three values change together.
    WriteAll("z3", "t3", R"({"id":"l3"})");
    updateEnvironmentVariables();
    EXPECT_EQ(Values(), (std::vector<std::string>{"z3", "t3", "l3"}));
}

TEST_F(EnvironmentTest, RefresherRunsEverySecond) {
    WriteAll("z1", "t1", R"({"id":"l1"})");
    SV_ASSERT_OK(Init());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread refresher([ctx = ctx] { RunRefresher(ctx, RefreshPeriod(1s)); });

    WriteAll("z2", "t2", "{broken");
    const auto waitFor = [](const std::function<bool()>& cond) {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    // This log line proves that a refresh has met the broken license. Only then does finding the
    // old values show that the new ones were held back, and not merely unread.
    ASSERT_TRUE(waitFor([&] { return log_.Has("error getting license id"); }));
    EXPECT_EQ(Values(), (std::vector<std::string>{"z1", "t1", "l1"}));

    WriteAll("z2", "t2", R"({"id":"l2"})");
    // Waits for the license id alone. The comparison after it relies on ZEFA and token being
    // stored by the time the new id can be seen.
    ASSERT_TRUE(waitFor([&] { return LicenseID() == "l2"; }));
    EXPECT_EQ(Values(), (std::vector<std::string>{"z2", "t2", "l2"}));
    // Needed before the scope ends, where the jthread destructor joins a thread that runs until
    // this context is cancelled.
    cancel();
}

}  // namespace
}  // namespace sv::stat::environment
