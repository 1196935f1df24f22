/*
 * Runs the mail submission client against a fake MTA that records its runs as JSON files, so that
 * the argument list, standard input and error texts can be compared exactly. The fixture steers
 * the fake through environment variables and gives each test its own directory; Runs() and Log()
 * then read back what a call left behind. Other tests swap in a shell script, a missing program,
 * the mock that only logs, or the factory function. The last test checks single recipient strings
 * and starts no process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "exim/client.h"
#include "exim/default_exim.h"
#include "exim/mock_exim.h"
#include "exim/recipient.h"
#include "log/capture.h"
#include "log/log.h"
#include "testing/status.h"

namespace sv::exim {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kFakeExim = std::string(SV_FAKES_DIR) + "/exim/exim";

// The fake MTA's environment for one test; it records into a directory of its own.
class EximTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(records);
        ::setenv("FAKE_EXIM_DIR", records.c_str(), 1);
        // setenv outlives the test that called it, so the knobs are cleared before each test. A
        // FAKE_EXIM_EXIT of 1 left by one test would otherwise fail the sends of the next.
        for (const char* name : {"FAKE_EXIM_STDERR", "FAKE_EXIM_EXIT", "FAKE_EXIM_SLEEP", "FAKE_EXIM_MATCH"}) {
            ::unsetenv(name);
        }
        std::ofstream(message, std::ios::binary) << kMessage;
    }
    void TearDown() override { ::unsetenv("FAKE_EXIM_DIR"); }

    // Gives the recorded runs, oldest first. Directory iteration has no defined order, so the
    // records are sorted by their start value; files with another extension are skipped. An empty
    // result means the fake was not run.
    std::vector<json> Runs() const {
        std::vector<json> out;
        for (const auto& e : std::filesystem::directory_iterator(records)) {
            if (e.path().extension() == ".json") out.push_back(json::parse(testing::ReadFile(e.path())));
        }
        std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["start"] < b["start"]; });
        return out;
    }
    defaultExim Exim(std::chrono::milliseconds timeout = kSendTimeout) {
        return defaultExim(kFakeExim, logger, timeout);
    }
    std::string Log() {
        // The sync comes before the read so that entries the logger still holds are in the file.
        logger.Sync();
        return testing::ReadFile(logPath);
    }

    // The line with a lone dot is the traditional end mark of a message on an MTA's standard
    // input. The text after it shows, when the recorded input is compared, that nothing past the
    // dot was cut off.
    static constexpr std::string_view kMessage = "From: a@x.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\nmore\r\n";
    // Members are initialised in declaration order: the paths are built from dir and the logger
    // takes logPath, so dir must stay first and logger last. Destruction runs the other way round,
    // so the logger goes before its directory.
    testing::TempDir dir;
    std::string records = dir.File("runs");
    std::string message = dir.File("message.eml");
    std::string logPath = dir.File("exim.log");
    log::Logger logger = *log::NewLogger("debug", false, {logPath});
};

TEST_F(EximTest, ArgumentsAndInput) {
    struct Case {
        std::string name;
        std::string sender;
        std::vector<std::string> recipients;
        std::vector<std::string> tail;  // after "-f"
    };
    // An empty sender becomes <>, the null return path, while an empty recipient stays in the list
    // as an empty argument. The -- ends the options, so -bh and -C/tmp/x after it are read as
    // recipients. With no recipients the list ends at the -- itself.
    const std::vector<Case> cases = {
        {"sender and two recipients", "a@x.test", {"b@y.test", "c@y.test"}, {"a@x.test", "--", "b@y.test", "c@y.test"}},
        {"null sender", "", {"b@y.test"}, {"<>", "--", "b@y.test"}},
        {"empty recipient", "a@x.test", {""}, {"a@x.test", "--", ""}},
        {"no recipients", "a@x.test", {}, {"a@x.test", "--"}},
        {"recipient that looks like an option", "a@x.test", {"-bh", "-C/tmp/x"}, {"a@x.test", "--", "-bh", "-C/tmp/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are wiped for each case because exactly one run is expected after each send;
        // without this the second case would find two.
        std::filesystem::remove_all(records);
        std::filesystem::create_directory(records);
        auto st = Exim().SendEmail(message, c.sender, c.recipients);
        SV_EXPECT_OK(st);
        auto runs = Runs();
        ASSERT_EQ(runs.size(), 1u);
        std::vector<std::string> want = {kFakeExim, "-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(), want);
        EXPECT_EQ(testing::ReadFile(runs[0]["stdin_file"].get<std::string>()), kMessage);
    }
    // The log grows over all the cases; the line looked for is that of the last one, with its
    // arguments joined by single spaces.
    EXPECT_THAT(Log(), HasSubstr("DEBUG\tcommand to execute\t{\"cmd\": \"" + kFakeExim +
                                 " -bm -oep -oi -oMr spam-scanner -f a@x.test -- -bh -C/tmp/x\"}"));
}

// The error text joins the exit status with the child's standard error, while Cause() holds the
// exit status alone. With status 75 and nothing on standard error, the text still ends in the
// stdErr label with nothing behind it.
TEST_F(EximTest, RefusalCarriesTheStandardError) {
    ::setenv("FAKE_EXIM_STDERR", "550 rejected", 1);
    ::setenv("FAKE_EXIM_EXIT", "1", 1);
    auto st = Exim().SendEmail(message, "a@x.test", {"b@y.test"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "error running exim command: exit status 1, stdErr: 550 rejected");
    ASSERT_NE(st.error().Cause(), nullptr);
    EXPECT_EQ(st.error().Cause()->Text(), "exit status 1");

    ::setenv("FAKE_EXIM_STDERR", "", 1);
    ::setenv("FAKE_EXIM_EXIT", "75", 1);
    st = Exim().SendEmail(message, "a@x.test", {"b@y.test"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "error running exim command: exit status 75, stdErr: ");
}

TEST_F(EximTest, SleeperIsKilledAtTheLimit) {
    ::setenv("FAKE_EXIM_SLEEP", "30", 1);
    ::setenv("FAKE_EXIM_STDERR", "never written", 1);
    // The fake is told to sleep for 30 seconds and the limit is 500 ms. The 20-second bound lies
    // below the sleep, so it tells a kill from a natural end and still leaves room for a slow
    // machine.
    auto started = std::chrono::steady_clock::now();
    auto st = Exim(std::chrono::milliseconds(500)).SendEmail(message, "a@x.test", {"b@y.test"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "error running exim command: signal: killed, stdErr: ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A child that leaves a grandchild holding its standard error, as an MTA that forks its delivery does.
TEST_F(EximTest, GrandchildHoldingStandardErrorDoesNotHoldTheCall) {
    struct Case {
        std::string name;
        std::string tail;  // how the child itself ends
        std::chrono::milliseconds timeout;
        std::string want;
    };
    // In both cases the background sleep keeps the inherited standard error open for 30 seconds,
    // so a call that read until end of file would return only then. The first child exits by
    // itself under the default limit; the second is killed after 500 ms. The line feed from echo
    // stays in the expected text, as the captured output is not trimmed.
    const std::vector<Case> cases = {
        {"refusal", "echo '550 rejected' >&2; exit 1", kSendTimeout,
         "error running exim command: exit status 1, stdErr: 550 rejected\n"},
        {"sleeper", "sleep 30", std::chrono::milliseconds(500), "error running exim command: signal: killed, stdErr: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = dir.File("forking-exim");
        const std::string pidFile = dir.File("grandchild.pid");
        // The temporary stream closes the script at the end of this statement. That matters
        // because Linux can refuse to execute a file that is still open for writing.
        std::ofstream(script) << "#!/bin/sh\nsleep 30 &\necho $! > " << pidFile << "\n" << c.tail << "\n";
        ::chmod(script.c_str(), 0755);
        auto started = std::chrono::steady_clock::now();
        auto st = defaultExim(script, logger, c.timeout).SendEmail(message, "a@x.test", {"b@y.test"});
        // The time is taken first, then the grandchild is killed ahead of the assertions: a failed
        // ASSERT returns from the test and would leave the sleep running.
        auto took = std::chrono::steady_clock::now() - started;
        ::kill(std::stoi(testing::ReadFile(pidFile)), SIGKILL);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.want);
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

// A program that cannot be started is reported like one that failed, with empty stdErr, while a
// message that cannot be opened fails before any process starts. IsNotExist holds for both, so it
// alone does not tell a caller which of the two was missing.
TEST_F(EximTest, MissingProgramAndMissingFile) {
    defaultExim absent(dir.File("no-exim"), logger);
    auto st = absent.SendEmail(message, "a@x.test", {"b@y.test"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "error running exim command: fork/exec " + dir.File("no-exim") + ": no such file or directory, stdErr: ");
    EXPECT_TRUE(base::IsNotExist(st.error()));

    const std::string gone = dir.File("gone.eml");
    st = Exim().SendEmail(gone, "a@x.test", {"b@y.test"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to open file " + gone + ": open " + gone + ": no such file or directory");
    EXPECT_TRUE(base::IsNotExist(st.error()));
    EXPECT_TRUE(Runs().empty()) << "the MTA is not run without its input";
}

// One accepted and one refused send lie between the two stat calls, so both outcomes must leave
// the message untouched.
TEST_F(EximTest, MessageFileIsLeftAsItWas) {
    struct stat before {};
    ASSERT_EQ(::stat(message.c_str(), &before), 0);
    SV_ASSERT_OK(Exim().SendEmail(message, "a@x.test", {"b@y.test"}));
    ::setenv("FAKE_EXIM_EXIT", "1", 1);
    ASSERT_FALSE(Exim().SendEmail(message, "a@x.test", {"b@y.test"}));
    struct stat after {};
    ASSERT_EQ(::stat(message.c_str(), &after), 0);
    EXPECT_EQ(testing::ReadFile(message), kMessage);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(EximTest, MockOnlyLogs) {
    // mockExim is given no logger and writes to the process-wide one, hence the capture of
    // standard output. The path does not exist, so success also shows that the mock does not need
    // the file.
    testing::CaptureFd out(STDOUT_FILENO);
    mockExim mock;
    auto st = mock.SendEmail(dir.File("not-there"), "a@x.test", {"b@y.test"});
    // Sync and Restore come before the checks, so that the line has reached the capture file and
    // test failures print to the real standard output again.
    log::Instance().Sync();
    out.Restore();
    SV_EXPECT_OK(st);
    EXPECT_THAT(out.Text(), HasSubstr("INFO\trequest to sendEmail\t{\"component\": \"mockExim\", \"filePath\": \"" +
                                      dir.File("not-there") + "\", \"sender\": \"a@x.test\"}"));
    EXPECT_TRUE(Runs().empty());
}

TEST(EximClientTest, NewClientRunsTheGivenProgram) {
    // This build has the substitutes off.
    auto c = NewClient(std::string(SV_FAKES_DIR) + "/no-such-exim");
    // /dev/null can be opened, so the error must come from starting the program. It names the
    // given path, which shows that NewClient passed it on.
    auto st = c->SendEmail("/dev/null", "", {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("fork/exec " + std::string(SV_FAKES_DIR) + "/no-such-exim"));
}

// This is no full address syntax check: an empty string, a bare local part and a comment all pass.
// Commas, angle brackets, spaces and control bytes are refused, even a comma inside quotes.
TEST(CheckRecipientTest, OneAddressPerArgument) {
    for (std::string ok : {"a@x.test", "", "-dash@x.test", "user+tag@x.test", "o'neil@x.test",
                           "gr\xc3\xbc\xc3\x9f@x.test", "a(comment)@x.test", "local"}) {
        SV_EXPECT_OK(CheckRecipient(ok)) << ok;
    }
    // The error quotes the address with escapes, so a line feed or NUL in it cannot break up the
    // text. The explicit length of 8 keeps the bytes behind the NUL; without it the string would
    // end at a@l.
    const std::pair<std::string, std::string> bad[] = {
        {"a@localhost,root@localhost", R"(invalid recipient "a@localhost,root@localhost")"},
        {"Fake <a@l>, root", R"(invalid recipient "Fake <a@l>, root")"},
        {"<root@l>", R"(invalid recipient "<root@l>")"},
        {"a@l>", R"(invalid recipient "a@l>")"},
        {"a@l root@l", R"(invalid recipient "a@l root@l")"},
        {"\"a,b\"@l", R"(invalid recipient "\"a,b\"@l")"},
        {"a@l\nroot@l", R"(invalid recipient "a@l\nroot@l")"},
        {"a@l\troot", R"(invalid recipient "a@l\troot")"},
        {std::string("a@l\0root", 8), R"(invalid recipient "a@l\x00root")"},
        {"a@l\x7f", R"(invalid recipient "a@l\x7f")"},
    };
    for (const auto& [rcpt, want] : bad) {
        auto st = CheckRecipient(rcpt);
        ASSERT_FALSE(st) << rcpt;
        EXPECT_EQ(st.error().Text(), want);
    }
}

}  // namespace
}  // namespace sv::exim
