/*
 * Runs the process starter on a fake table and checks which bodies start, how many tasks enter the
 * wait group and what is logged. The fake bodies count their start and then block on a context, so
 * a test can read the group's count while the tasks are held, then release them and see it return
 * to zero. The fixture's log file and wait group outlive a loop's cases, so each case drains its
 * tasks before the next begins. Cases that exit or change the environment run in a child process.
 */
#include "cmd/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/context.h"
#include "log/capture.h"
#include "log/log.h"
#include "version/version.h"

namespace sv::cmd {
namespace {

using namespace std::chrono_literals;
using sv::testing::Lines;
using sv::testing::ReadFile;
using sv::testing::RunInChild;
using sv::testing::TempDir;

const std::vector<std::string> kFive = {"apiServer", "cleaner", "stat", "heartbeat", "aggregation"};

// A process table whose processes note that they started and then run until released.
class FakeProcesses {
public:
    // With block false the bodies return right after they are counted. They capture this, so the
    // object has to outlive them: the tests wait for the group to empty before it goes out of
    // scope.
    explicit FakeProcesses(std::vector<std::string> names, bool block = true) {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        stop_ = ctx;
        release_ = cancel;
        for (const auto& name : names) {
            table_.push_back({name, [this, name, block] {
                                  {
                                      // The lock covers the counting only. Held across the wait
                                      // below, it would keep the other bodies and Started() out
                                      // until the release.
                                      std::lock_guard lock(mu_);
                                      ++started_[name];
                                      ++total_;
                                  }
                                  cv_.notify_all();
                                  if (block) stop_.Wait();
                              }});
        }
    }
    // Frees blocked bodies also when a failed ASSERT leaves the test early.
    ~FakeProcesses() { release_(); }

    const ProcessTable& Table() const { return table_; }
    void Release() { release_(); }

    // Waits until n bodies have started in all; false after 10 s.
    bool WaitStarted(int n) {
        // Counts starts, not names: "stat,stat" needs n = 2. The condition is tested before
        // sleeping, so n = 0 returns at once.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return total_ >= n; });
    }
    // Returns a copy made under the lock, since bodies may still be adding to the map.
    std::map<std::string, int> Started() {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    ProcessTable table_;
    base::Context stop_;
    base::CancelFunc release_;
    // Guards started_ and total_, which the task threads write and the test thread reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, int> started_;
    int total_ = 0;
};

class RunProcessesTest : public ::testing::Test {
protected:
    void SetUp() override { log::InitLogger("info", false, {log_}); }
    // Takes the logger off the file before the fixture's members, the directory among them, are
    // destroyed.
    void TearDown() override { log::InitLogger("info", false, {}); }

    // What was logged, without the times.
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        // Cuts through the first tab, where the time ends. A line without a tab stays whole,
        // because npos + 1 wraps to 0.
        for (const auto& l : Lines(ReadFile(log_))) out.push_back(l.substr(l.find('\t') + 1));
        return out;
    }

    // Declared before log_, whose initializer uses it: members are initialized in the order of
    // declaration.
    TempDir dir_;
    std::string log_ = dir_.File("log");
    std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
};

// After the release every started task has left the wait group exactly once.
void expectAllLeft(FakeProcesses& fake, base::WaitGroup& wg) {
    // Has to come before the wait, as blocked bodies leave only once their context ends.
    fake.Release();
    EXPECT_TRUE(wg.WaitFor(10s));
    EXPECT_EQ(wg.Count(), 0);
}

TEST_F(RunProcessesTest, NoneStartsNothingEvenWithAnExcludeList) {
    FakeProcesses fake(kFive);
    // Were the exclude list honoured here, the four processes other than cleaner would start.
    runProcesses(fake.Table(), {"none", "cleaner"}, wg_);
    EXPECT_EQ(wg_->Count(), 0);
    EXPECT_TRUE(fake.Started().empty());
    EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(RunProcessesTest, NamedProcessesStartInTheirNumbersAndTheExcludeListIsIgnored) {
    struct Case {
        std::string toRun;
        std::map<std::string, int> started;
    };
    for (const auto& c :
         {Case{"stat", {{"stat", 1}}}, Case{"stat,stat", {{"stat", 2}}},
          Case{"heartbeat,apiServer,heartbeat", {{"apiServer", 1}, {"heartbeat", 2}}},
          Case{"cleaner,stat,heartbeat,aggregation,apiServer",
               {{"apiServer", 1}, {"cleaner", 1}, {"stat", 1}, {"heartbeat", 1}, {"aggregation", 1}}}}) {
        FakeProcesses fake(kFive);
        // Gives each case an empty log. The logger is set up again afterwards so that it writes to
        // the new file.
        std::filesystem::remove(log_);
        log::InitLogger("info", false, {log_});
        int n = 0;
        // The expected count includes repeats: "heartbeat,apiServer,heartbeat" gives 1 + 2 = 3.
        for (const auto& [_, count] : c.started) n += count;

        runProcesses(fake.Table(), {c.toRun, "stat,heartbeat"}, wg_);
        // Read without waiting: the tasks are counted before runProcesses returns, and blocked
        // bodies cannot leave yet.
        EXPECT_EQ(wg_->Count(), n) << c.toRun;
        ASSERT_TRUE(fake.WaitStarted(n)) << c.toRun;
        EXPECT_EQ(fake.Started(), c.started) << c.toRun;
        // Neither "do not run process" nor "sv-quarantine started": only the list counts.
        EXPECT_EQ(logged(), std::vector<std::string>{}) << c.toRun;
        expectAllLeft(fake, *wg_);
    }
}

TEST_F(RunProcessesTest, ExcludeListStartsTheRestAndLogsEachExcludedProcess) {
    struct Case {
        std::string toExclude;
        std::set<std::string> excluded;
    };
    for (const auto& c : {Case{"cleaner,stat", {"cleaner", "stat"}},
                          Case{"apiServer,cleaner,stat,heartbeat,aggregation", {kFive.begin(), kFive.end()}},
                          // Unknown items, blanks and empty items name nothing and are ignored.
                          Case{"foo,, stat,heartbeat ,heartbeat,", {"heartbeat"}}, Case{"nothing", {}}}) {
        FakeProcesses fake(kFive);
        std::filesystem::remove(log_);
        log::InitLogger("info", false, {log_});
        // For "foo,, stat,heartbeat ,heartbeat," only the fifth item matches a name exactly, so 5
        // - 1 = 4 processes start.
        const int n = static_cast<int>(kFive.size() - c.excluded.size());

        runProcesses(fake.Table(), {"", c.toExclude}, wg_);
        // WaitStarted proves only that at least n have started; this count is what rules out an
        // extra one.
        EXPECT_EQ(wg_->Count(), n) << c.toExclude;
        ASSERT_TRUE(fake.WaitStarted(n)) << c.toExclude;
        std::set<std::string> started;
        for (const auto& [name, count] : fake.Started()) {
            EXPECT_EQ(count, 1) << name;
            started.insert(name);
        }
        std::set<std::string> expected;
        for (const auto& name : kFive) {
            if (!c.excluded.contains(name)) expected.insert(name);
        }
        EXPECT_EQ(started, expected) << c.toExclude;

        std::vector<std::string> lines;
        for (const auto& name : kFive) {
            if (c.excluded.contains(name)) lines.push_back("INFO\tdo not run process\t{\"process\": \"" + name + "\"}");
        }
        auto got = logged();
        // Both sides are sorted, so the order in which exclusions are logged is not part of the
        // test.
        std::sort(got.begin(), got.end());
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(got, lines) << c.toExclude;
        expectAllLeft(fake, *wg_);
    }
}

TEST_F(RunProcessesTest, NeitherVariableStartsTheWholeTableAndSaysSo) {
    FakeProcesses fake(kFive);
    runProcesses(fake.Table(), {}, wg_);
    EXPECT_EQ(wg_->Count(), 5);
    ASSERT_TRUE(fake.WaitStarted(5));
    EXPECT_EQ(fake.Started(),
              (std::map<std::string, int>{
                  {"apiServer", 1}, {"cleaner", 1}, {"stat", 1}, {"heartbeat", 1}, {"aggregation", 1}}));
    EXPECT_EQ(logged(),
              std::vector<std::string>{"INFO\tsv-quarantine started\t{\"version\": \"" + version::Full() + "\"}"});
    expectAllLeft(fake, *wg_);
}

TEST_F(RunProcessesTest, AllProcessesMeansTheTableAsBuilt) {
    // Only built processes are in the table: "all" is what is there, possibly nothing.
    for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{"apiServer"}}) {
        // With the empty table the count is 0 and WaitStarted(0) succeeds immediately.
        FakeProcesses fake(names);
        runProcesses(fake.Table(), {}, wg_);
        EXPECT_EQ(wg_->Count(), static_cast<int64_t>(names.size()));
        ASSERT_TRUE(fake.WaitStarted(static_cast<int>(names.size())));
        expectAllLeft(fake, *wg_);
    }
}

TEST_F(RunProcessesTest, ProcessesThatReturnAtOnceNeverDriveTheCountBelowZero) {
    // The count is added before the first task starts: a quick task cannot leave before it was counted.
    for (int i = 0; i < 50; ++i) {
        FakeProcesses fake(kFive, /*block=*/false);
        for (const ProcessSelection& sel :
             {ProcessSelection{}, ProcessSelection{"stat,stat,stat", ""}, ProcessSelection{"", "cleaner"}}) {
            runProcesses(fake.Table(), sel, wg_);
        }
        // The group is shared by all the rounds, so it has to be empty before this round's fake is
        // destroyed.
        ASSERT_TRUE(wg_->WaitFor(10s));
        EXPECT_EQ(wg_->Count(), 0);
        // The three selections start the whole table (5), stat three times (3) and all but cleaner
        // (4).
        ASSERT_TRUE(fake.WaitStarted(5 + 3 + 4));
    }
}

// The fatal exit ends the process: each case runs in a child.
TEST_F(RunProcessesTest, AnUnknownNameIsFatal) {
    struct Case {
        std::string toRun;
        std::string unknown;
    };
    // Items are compared exactly, without trimming or folding case, and an empty item is unknown
    // too. "none" is special only as the entire value: in "none," it is an ordinary item and the
    // first to fail.
    for (const auto& c : {Case{"apiServer,foo", "foo"}, Case{"foo,apiServer", "foo"},
                          Case{"stat, heartbeat", " heartbeat"}, Case{"stat,", ""}, Case{",", ""}, Case{"None", "None"},
                          Case{"none,", "none"}, Case{"cleaner,stat", "cleaner"}}) {
        std::filesystem::remove(log_);
        const auto r = RunInChild([&] {
            log::InitLogger("info", false, {log_});
            // A table where cleaner is not built yet.
            FakeProcesses fake({"apiServer", "stat", "heartbeat"});
            // The exit code 20 below is reached only if this call returns, which sets a missed
            // fatal exit apart from the expected code 1.
            runProcesses(fake.Table(), {c.toRun, ""}, wg_);
            ::_exit(20);
        });
        EXPECT_EQ(r.ExitCode(), 1) << c.toRun << r.err;
        EXPECT_EQ(logged(), std::vector<std::string>{"FATAL\tunknown process\t{\"process\": \"" + c.unknown + "\"}"})
            << c.toRun;
    }
}

TEST(ProcessTableTest, HoldsOnlyTheServicesProcessesEachOnce) {
    std::set<std::string> seen;
    for (const auto& p : Processes()) {
        // Checks for a subset, not equality, so a table that lacks some of the five still passes.
        EXPECT_TRUE(std::find(kFive.begin(), kFive.end(), p.name) != kFive.end()) << p.name;
        // The second member is false when the name was already in the set, which catches a
        // duplicate entry.
        EXPECT_TRUE(seen.insert(p.name).second) << p.name;
        EXPECT_TRUE(static_cast<bool>(p.run)) << p.name;
    }
}

TEST(ProcessSelectionTest, ReadsBothVariablesAndTakesUnsetAsEmpty) {
    // A child keeps the changed environment away from the other tests.
    const auto r = RunInChild([] {
        ::unsetenv("ZQ_PROCESSES_TO_RUN");
        ::setenv("ZQ_PROCESSES_TO_EXCLUDE", "cleaner, stat", 1);
        auto s = ProcessSelection::FromEnv();
        if (s.toRun != "" || s.toExclude != "cleaner, stat") ::_exit(10);
        ::setenv("ZQ_PROCESSES_TO_RUN", "stat,", 1);
        s = ProcessSelection::FromEnv();
        // The trailing comma survives: FromEnv hands over the raw text, and splitting is left to
        // runProcesses.
        if (s.toRun != "stat,") ::_exit(11);
    });
    EXPECT_EQ(r.ExitCode(), 0);
}

}  // namespace
}  // namespace sv::cmd
