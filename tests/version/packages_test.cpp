/*
 * Checks the path from the configuration tool's package listing to the stored product version.
 * ParseVersionPackages is tested on plain text and RunTool on small shell scripts, while the
 * Loading tests replace the runner and follow ReloadPkgVersions through to SV, SVVersion, the log
 * line and the error reporter. The runner, the reporter and the stored record are shared by the
 * whole process, so the Loading tests put the first two back when they end. The last test fixes
 * the JSON form of the record.
 */
#include "version/packages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/writer.h"
#include "log/capture.h"
#include "testing/status.h"

namespace sv::version {
namespace {

using C = Component;

// Each line must give exactly three fields: name, version and release. The product's version is
// joined by a dash to the part of its release before the dot, so 3.1.4 with 2.el9 gives 3.1.4-2,
// while a release of plain 2 has no dot and leaves 3.1.4.
TEST(ParseVersionPackages, ReadsTheToolsAnswer) {
    struct Case {
        std::string name;
        std::string out;
        std::string version;
        std::vector<Component> components;
        std::string err;
    };
    // Runs of colons split once and outer ones add no field, so "::" has no fields and is an
    // error, while blank lines are skipped. A bad line ends the reading but keeps the version and
    // components found before it.
    const Case cases[] = {
        {"product with dotted release",
         "sorvan:3.1.4:2.el9\nrspamd:3.8:1.el9\n",
         "3.1.4-2",
         {C{"sorvan", "3.1.4", "2.el9"}, C{"rspamd", "3.8", "1.el9"}},
         ""},
        {"release without dot adds nothing", "sorvan:3.1.4:2\n", "3.1.4", {C{"sorvan", "3.1.4", "2"}}, ""},
        {"release starting with a dot", "sorvan:3.1.4:.el9\n", "3.1.4-", {C{"sorvan", "3.1.4", ".el9"}}, ""},
        {"no product line",
         "exim:4.97:1\nrspamd:3.8:1.el9",
         "undefined",
         {C{"exim", "4.97", "1"}, C{"rspamd", "3.8", "1.el9"}},
         ""},
        {"doubled and outer colons count as one",
         ":sorvan::3.1.4:2.el9:\n",
         "3.1.4-2",
         {C{"sorvan", "3.1.4", "2.el9"}},
         ""},
        {"crlf and empty lines", "\r\n\nsorvan:1.0:5.x\r\n\r\n", "1.0-5", {C{"sorvan", "1.0", "5.x"}}, ""},
        {"a later product line wins",
         "sorvan:1:1.a\nsorvan:2:7.b\n",
         "2-7",
         {C{"sorvan", "1", "1.a"}, C{"sorvan", "2", "7.b"}},
         ""},
        {"product name is exact",
         "Sorvan:9:9.9\nsorvan-ui:8:8.8\n",
         "undefined",
         {C{"Sorvan", "9", "9.9"}, C{"sorvan-ui", "8", "8.8"}},
         ""},
        {"blanks are part of fields", " sorvan :1:2.3\n", "undefined", {C{" sorvan ", "1", "2.3"}}, ""},
        {"empty answer", "", "undefined", {}, ""},
        {"two fields stop the reading",
         "sorvan:3.1.4:2.el9\nexim:4.97\nrspamd:3.8:1\n",
         "3.1.4-2",
         {C{"sorvan", "3.1.4", "2.el9"}},
         "failed to parse version-packages output line: exim:4.97"},
        {"four fields", "a:b:c:d\n", "undefined", {}, "failed to parse version-packages output line: a:b:c:d"},
        {"only colons", "::\n", "undefined", {}, "failed to parse version-packages output line: ::"},
    };
    for (const auto& c : cases) {
        auto r = ParseVersionPackages(c.out);
        EXPECT_EQ(r.version, c.version) << c.name;
        EXPECT_EQ(r.components, c.components) << c.name;
        // A missing error compares as empty text, so the cases without a failure also prove that
        // none was set.
        EXPECT_EQ(r.err ? r.err->Text() : "", c.err) << c.name;
    }
}

TEST(ParseVersionPackages, AnOverlongLineEndsTheReadingQuietly) {
    std::string ok = "sorvan:3.1.4:2.el9\n";
    // The line has three proper fields and kMaxLine + 4 characters before its newline, so only its
    // length can stop the reading. The exim line after it is lost as well.
    std::string longLine = "x:" + std::string(kMaxLine, 'y') + ":z\n";
    auto r = ParseVersionPackages(ok + longLine + "exim:4.97:1\n");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.version, "3.1.4-2");
    EXPECT_EQ(r.components, (std::vector<Component>{C{"sorvan", "3.1.4", "2.el9"}}));

    // A line just within the limit is read.
    std::string name(kMaxLine - 4, 'n');
    // The name's kMaxLine - 4 characters and the four of ":1:2" make exactly kMaxLine, with the
    // newline not counted.
    auto fits = ParseVersionPackages(name + ":1:2\n");
    EXPECT_FALSE(fits.err);
    ASSERT_EQ(fits.components.size(), 1u);
}

// Scripts standing in for the configuration tool.
class Tool : public ::testing::Test {
protected:
    std::string script(const std::string& body) {
        std::string path = dir_.File("sv-config");
        // The stream is a temporary that closes at the end of this statement. That matters because
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    testing::TempDir dir_;
};

TEST_F(Tool, RunToolAnswersStandardOutput) {
    // The script also writes to standard error, which must not show up in the answer of a
    // successful run. The newline that ends standard output is kept.
    auto out = RunTool(script("echo \"arg=$1\"; echo noise >&2"), "version-packages", std::chrono::seconds(30));
    SV_ASSERT_OK(out);
    EXPECT_EQ(*out, "arg=version-packages\n");
}

TEST_F(Tool, RunToolFailureCarriesBothOutputs) {
    auto out =
        RunTool(script("echo partial; echo 'bad things' >&2; exit 3"), "version-packages", std::chrono::seconds(30));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(),
              "sv-config version-packages failed with: exit status 3, Stdout: partial\n, Stderr: bad things\n");
}

TEST_F(Tool, RunToolKillsAToolPastItsDeadline) {
    // With exec the sleep replaces the shell, so the kill hits the sleep itself and leaves no
    // grandchild holding the output pipes open.
    auto out = RunTool(script("exec sleep 30"), "version-packages", std::chrono::milliseconds(100));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "sv-config version-packages failed with: signal: killed, Stdout: , Stderr: ");
    // The text speaks only of the signal; that the deadline was the cause can be told only from
    // the error chain.
    EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded()));
}

TEST_F(Tool, MissingToolFailsWithTheStartError) {
    auto out = RunTool(dir_.File("absent"), "version-packages", std::chrono::seconds(30));
    ASSERT_FALSE(out);
    // The message opens with sv-config although the path ends in "absent", so that name does not
    // come from the path.
    EXPECT_EQ(out.error().Text(), "sv-config version-packages failed with: fork/exec " + dir_.File("absent") +
                                      ": no such file or directory, Stdout: , Stderr: ");
}

// Loads through a replaced runner; restores the real one afterwards.
class Loading : public ::testing::Test {
protected:
    // The lambdas installed by the tests refer to their local variables, so they must be replaced
    // before anything loads again. The stored record is not reset, so a test has to load before it
    // reads.
    void TearDown() override {
        SetToolRunner(RunConfigTool);
        SetErrorReporter(nullptr);
    }
    void answer(std::string out) {
        // The text is captured by value because the runner is called after answer has returned.
        SetToolRunner([out](std::string_view arg) -> base::Result<std::string> {
            EXPECT_EQ(arg, "version-packages");
            return out;
        });
    }
    void fail(std::string why) {
        SetToolRunner([why](std::string_view) -> base::Result<std::string> { return base::Fail(base::Error(why)); });
    }
};

TEST_F(Loading, ReloadStoresWhatTheLoadProduced) {
    std::vector<std::string> reported;
    SetErrorReporter([&](const base::Error& e) { reported.push_back(e.Text()); });

    answer("sorvan:3.1.4:2.el9\nexim:4.97:1\n");
    ReloadPkgVersions();
    EXPECT_EQ(SVVersion(), "3.1.4-2");
    // Kept across the failing reloads below to show that they do not reach into a record already
    // handed out.
    Sorvan held = SV();
    EXPECT_EQ(held.Components.size(), 2u);
    EXPECT_TRUE(reported.empty());

    // A failure replaces the good result, and one report is made per attempt.
    testing::CaptureFd out(STDOUT_FILENO);
    fail("fork/exec /usr/sbin/sv-config: no such file or directory");
    ReloadPkgVersions();
    // The second failure is the same as the first, yet it must be logged and reported again.
    ReloadPkgVersions();
    // Standard output is given back before the checks, so that gtest's own messages are not
    // captured with the log.
    out.Restore();
    EXPECT_EQ(SVVersion(), "undefined");
    EXPECT_TRUE(SV().Components.empty());
    EXPECT_EQ(held.Components.size(), 2u);  // a record handed out earlier stays as it was
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0], "failed to build Sorvan: fork/exec /usr/sbin/sv-config: no such file or directory");
    auto lines = testing::Lines(out.Text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ERROR\tfailed to build Sorvan\t{\"error\": \"fork/exec /usr/sbin/sv-config: no such "
                            "file or directory\"}"),
              std::string::npos)
        << lines[0];

    // A bad line keeps what came before it.
    testing::CaptureFd quiet(STDOUT_FILENO);
    // Unlike a failed run, which leaves "undefined" and no components, a parse failure stores what
    // was read so far and still reports the error.
    answer("sorvan:5:1.x\nbroken\n");
    ReloadPkgVersions();
    quiet.Restore();
    EXPECT_EQ(SVVersion(), "5-1");
    EXPECT_EQ(SV().Components, (std::vector<Component>{C{"sorvan", "5", "1.x"}}));
    EXPECT_EQ(reported.back(), "failed to build Sorvan: failed to parse version-packages output line: broken");
}

TEST_F(Loading, RefreshReloadsOnEveryTickUntilTheContextEnds) {
    std::atomic<int> runs{0};
    // Each run puts its own number into the release, so the third load gives the version 1.0-3 and
    // the stored version tells which load came last.
    SetToolRunner(
        [&](std::string_view) -> base::Result<std::string> { return "sorvan:1.0:" + std::to_string(++runs) + ".x\n"; });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread t([ctx] { RunRefresh(ctx, std::chrono::milliseconds(5)); });
    while (runs.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // RunRefresh returns only when the context ends, so the cancel has to come before the join.
    cancel();
    t.join();
    // Read after the join, when no further load can start. It may exceed 3, because ticks can
    // still fall between the end of the wait and the cancel.
    int after = runs.load();
    EXPECT_GE(after, 3);
    EXPECT_EQ(SVVersion(), "1.0-" + std::to_string(after));
}

// An empty component list is written as null, not as an empty array.
TEST(SorvanJSON, WritesKeysInOrderAndNullWithoutComponents) {
    auto empty = base::json::Marshal(Sorvan{"undefined", {}});
    SV_ASSERT_OK(empty);
    EXPECT_EQ(*empty, R"({"version":"undefined","components":null})");
    auto full = base::json::Marshal(Sorvan{"3.1.4-2", {C{"sorvan", "3.1.4", "2.el9"}}});
    SV_ASSERT_OK(full);
    EXPECT_EQ(*full, R"({"version":"3.1.4-2","components":[{"name":"sorvan","version":"3.1.4","release":"2.el9"}]})");
}

}  // namespace
}  // namespace sv::version
