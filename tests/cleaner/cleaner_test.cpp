// The cleaner's settings, its timers, the cycle and the database optimisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cleaner_fixture.h"
#include "config/config.h"
#include "log/capture.h"
#include "sentry/test_sink.h"
#include "testing/status.h"

namespace sv::cleaner {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A mail size, batch size or optimisation interval of zero or less is replaced by 51200, 50 and 4
// h; positive values stay, even 1 ns. The folder count is 24 h divided by the interval, rounded
// down: 7 h gives 3 and 25 h gives 0. The first cycle waits for the interval or 10 s, whichever is
// shorter.
TEST(NewCleanerTest, FallbacksAndFolderPeriod) {
    const struct {
        nanoseconds interval;
        int64_t avg;
        int64_t batch;
        nanoseconds optimize;
        int64_t wantAvg;
        int64_t wantBatch;
        nanoseconds wantOptimize;
        int64_t wantFolders;
        nanoseconds wantFirstCycle;
    } cases[] = {
        {1h, 0, -3, 0s, 51200, 50, 4h, 24, 10s},      {10min, 1, 1, -1s, 1, 1, 4h, 144, 10s},
        {7h, 4096, 7, 30min, 4096, 7, 30min, 3, 10s}, {25h, -1, 0, 1ns, 51200, 50, 1ns, 0, 10s},
        {24h, 100, 20, 1h, 100, 20, 1h, 1, 10s},      {5s, 100, 20, 1h, 100, 20, 1h, 17280, 5s},
        {10s, 100, 20, 1h, 100, 20, 1h, 8640, 10s},
    };
    for (const auto& c : cases) {
        config::CleanerConfig s;
        s.RootDir = "/var/q";
        s.Factor = 0.7;
        s.Interval = c.interval;
        s.AvgMailSizeBytes = c.avg;
        s.TTLHours = 48;
        s.BatchSize = c.batch;
        s.OptimizeDBInterval = c.optimize;
        stat::metrics::CleanerStat m;
        auto cl = NewCleaner(s, CleanerDeps{.metric = &m});
        // The interval, printed in nanoseconds, is different in each case and so tells which one
        // failed.
        SCOPED_TRACE(c.interval.count());
        EXPECT_EQ(cl.AvgMailSize(), c.wantAvg);
        EXPECT_EQ(cl.BatchSize(), c.wantBatch);
        EXPECT_EQ(cl.OptimizeDBInterval(), c.wantOptimize);
        EXPECT_EQ(cl.CleanFoldersOnIteration(), c.wantFolders);
        EXPECT_EQ(cl.FirstCycleDelay(), c.wantFirstCycle);
        // No fallbacks for these.
        EXPECT_EQ(cl.RootDir(), "/var/q");
        EXPECT_EQ(cl.Factor(), 0.7);
        EXPECT_EQ(cl.TTLHours(), 48);
        EXPECT_EQ(cl.Interval(), c.interval);
    }
}

// A clock that only moves when the cleaner waits or a step takes time.
struct FakeClock {
    // The start lies away from the clock's epoch, so it cannot be mistaken for a
    // default-constructed time point.
    base::Clock::time_point t0 = base::Clock::time_point() + 1000h;
    base::Clock::time_point t = t0;
    std::vector<nanoseconds> waitedFor;  // due points, relative to t0

    // Both hooks keep a pointer to this object, so it must stay in place and outlive each run of
    // the cleaner that uses them.
    void Install(CleanerDeps& deps) {
        deps.now = [this] { return t; };
        deps.waitUntil = [this](const base::Context& ctx, base::Clock::time_point due) {
            // Recorded before the checks below, so the list also holds waits for a point that has
            // already passed.
            waitedFor.push_back(due - t0);
            if (ctx.Done()) return false;
            // A due point in the past must not turn the clock back: a wait for 7 s asked for at 9
            // s returns at once and leaves the clock at 9 s.
            t = std::max(t, due);
            return true;
        };
    }
    nanoseconds Elapsed() const { return t - t0; }
};

// Every clean-up step of the cycle replaced by a recorder; the real databases stay for the rest.
class CycleTest : public testing::CleanerDB {
protected:
    // The steps set here only note their name in steps_, and fail when fail_ contains it. That set
    // is read when a step runs, so a test may fill it before or after this call. Message expiry,
    // the folder step and the optimisation are not replaced and still act on the real storage.
    CleanerDeps Recording() {
        CleanerDeps d;
        auto rec = [this](std::string name) {
            return [this, name](const base::Context&) -> base::Status {
                steps_.push_back(name);
                return fail_.contains(name) ? base::Status(base::Fail(base::Error(name + " failed"))) : base::Ok();
            };
        };
        d.cleanActivityMonitorTables = rec("am");
        d.cleanExpiredWhiteBlackListRecords = rec("wbl");
        d.cleanExpiredReleasesStatsRecords = rec("releases");
        // This hook takes no context, so the recorder is given a background one to fit the shape
        // of the others.
        d.cleanIncomingStats = [r = rec("incoming")] { return r(base::Context::Background()); };
        // An empty list of accounts ends the quota trimming for that direction, after its call has
        // been noted.
        d.accountsToClean = [this](models::EmailDirection dir, double) -> base::Result<std::vector<models::Account>> {
            steps_.push_back(std::string("accounts ") + std::string(models::String(dir)));
            return std::vector<models::Account>{};
        };
        return d;
    }

    // All recorders of a test write to this one list, which is what makes the order between steps
    // visible.
    std::vector<std::string> steps_;
    std::set<std::string> fail_;
};

// Every step with the process's own pieces: each leaves its mark on the databases.
TEST_F(CycleTest, FullCycleOnTheRealModel) {
    using models::testing::Count;
    using models::testing::Exec;
    // One reading of the time serves all the rows, and the ages keep well clear of the limits, so
    // a slow run does not change the outcome.
    const int64_t now = Now();
    // With a limit of -1 the quota step leaves this account alone, so age alone decides about its
    // messages. The section's TTL is 24 h: the message of 25 h goes and the one of 23 h stays.
    SaveAccount("alice", -1);
    const std::string expired = SaveEmail("alice", "out", 100, now - 25 * 3600);
    const std::string young = SaveEmail("alice", "out", 100, now - 23 * 3600);
    SaveAccount("over", 1000);
    // The messages arrive one second apart, which makes it definite which two are the oldest.
    for (int i = 0; i < 3; ++i) SaveEmail("over", "in", 600, now - 3600 + i);  // 1800 of 1000
    Exec("INSERT INTO releases_stats (account_name, release_time) VALUES ('alice', ?), ('alice', ?)",
         {now - 7200, now});
    Exec(
        "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) VALUES "
        "('alice', 'a.com', 1, 1, datetime('now', '-40 days')), ('alice', 'a.com', 1, 1, datetime('now'))");
    // The models helpers work on the quarantine database; these two lambdas do the same for the
    // activity monitor's.
    auto amExec = [](std::string_view sql, const db::Args& args) {
        auto r = db::AMDB().Exec(models::testing::Ctx(), sql, args);
        SV_ASSERT_OK(r);
    };
    // 100000 s is a little under 28 hours, old enough to be removed, while the row stamped now has
    // to stay.
    amExec("INSERT INTO so_stats (so_id, timestamp) VALUES ('x', ?), ('x', ?)", {now - 100000, now});
    amExec(
        "INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type) VALUES "
        "('account', 'a', ?, 1), ('account', 'b', ?, 1)",
        {now - 10, now + 3600});
    auto amCount = [](std::string_view table) {
        // Starting at -1 keeps a failed query from passing as a count of zero.
        int64_t n = -1;
        auto st = db::AMDB().Get(models::testing::Ctx(), "SELECT COUNT(*) FROM " + std::string(table), {}, n);
        SV_EXPECT_OK(st);
        return n;
    };

    auto s = Section();
    s.AvgMailSizeBytes = 100;
    auto cl = Make(s);
    metric_.StartCycle();  // the cycle opens its own; this one is replaced
    cl.cycle(base::Context::Background());

    EXPECT_EQ(Count("eh WHERE email_id = '" + expired + "'"), 0);
    EXPECT_EQ(Count("eh WHERE email_id = '" + young + "'"), 1);
    // 900 over 90 % of the quota: the two oldest of 600 go.
    EXPECT_EQ(UsedBytes("over", "used_bytes_in"), 600);
    EXPECT_EQ(Count("releases_stats"), 1);
    EXPECT_EQ(Count("incoming_statistics"), 1);
    EXPECT_EQ(amCount("so_stats"), 1);
    EXPECT_EQ(amCount("so_white_black_list"), 1);
    // One expired message and two trimmed ones make 3, and the single element shows that one cycle
    // was recorded.
    EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{3});
    // A failing step does not stop the cycle, so the log is where such a failure would show.
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find("\tERROR\t"), std::string::npos) << line;
}

TEST_F(CycleTest, StepsRunInOrderAndFailuresAreContained) {
    // The sink is set up before the cycle so that it receives the events the steps report.
    sentry::TestSink sink;
    // Each recorded clean-up fails here except the account selection, which has to be reached in
    // spite of them.
    fail_ = {"am", "wbl", "releases", "incoming"};
    auto s = Section();
    s.TTLHours = 0;          // expiry fails at once
    s.RootDir = "/nowhere";  // and so does the folder step
    s.Interval = 25h;        // folder step in every cycle
    auto cl = Make(s, Recording());
    cl.cycle(base::Context::Background());

    EXPECT_EQ(steps_, (std::vector<std::string>{"am", "wbl", "releases", "incoming", "accounts out", "accounts in"}));
    // The cycle is recorded even though its steps failed, with nothing deleted.
    EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{0});

    std::vector<std::string> reported;
    for (const auto& ev : sink.Events()) reported.push_back(ev.exception.back().value);
    // The events arrive in running order. Expiry comes before the recorded steps and the folder
    // step after them, which steps_ alone cannot show.
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "cleanOldQuarantineEntries: ttl is lower than 1 hour",
                            "am failed",
                            "wbl failed",
                            "releases failed",
                            "incoming failed",
                            "cleanEmptyFolders: first walk through rootDir failed: lstat /nowhere: no such file or "
                            "directory",
                        }));
    for (const char* msg :
         {"cleanOldQuarantineEntries finished with error(s)", "failed to clean activity monitor statistic",
          "failed to clean white/black list records", "failed to clean releases stats records",
          "failed to clean incoming stats", "cleanFolderErr finished with error"}) {
        EXPECT_EQ(log_.WithMessage(msg).size(), 1u) << msg;
    }
    // Once for each direction, because the replaced selection returns no accounts.
    EXPECT_EQ(log_.WithMessage("nothing to clean").size(), 2u);
}

// A factor of zero or less would make the target zero or negative, and trimming to it would empty
// the accounts. The cycle leaves the trimming out and reports an error each time, while the other
// steps go on.
TEST_F(CycleTest, NonPositiveFactorSkipsQuotaTrimming) {
    for (double factor : {0.0, -0.5}) {
        sentry::TestSink sink;
        // The fixture lives through both rounds, so what the first one recorded has to be cleared.
        steps_.clear();
        auto s = Section();
        s.Factor = factor;
        SaveAccount("over", 100);
        // 500 bytes against a limit of 100: a message that trimming would have to remove if it
        // ran.
        SaveEmail("over", "out", 500, Now());
        auto cl = Make(s, Recording());
        // Two cycles show that the error is reported every time and not just once.
        cl.cycle(base::Context::Background());
        cl.cycle(base::Context::Background());

        // No "accounts" entry may appear, as the selection belongs to the trimming that is
        // skipped.
        EXPECT_EQ(steps_,
                  (std::vector<std::string>{"am", "wbl", "releases", "incoming", "am", "wbl", "releases", "incoming"}));
        EXPECT_EQ(models::testing::Count("eh"), 1);
        std::vector<std::string> reported;
        for (const auto& ev : sink.Events()) reported.push_back(ev.exception.back().value);
        EXPECT_EQ(reported, std::vector<std::string>(2, "cleaner factor must be positive, quota trimming skipped"));
        // The next round saves the same account and expects exactly one message, so the tables are
        // emptied first.
        models::testing::Exec("DELETE FROM eh");
        models::testing::Exec("DELETE FROM al");
        models::testing::Exec("DELETE FROM ast");
    }
    const auto lines = log_.WithMessage("cleaner factor must be positive, quota trimming skipped");
    // Two factors with two cycles each make four lines; the first two belong to 0 and the last two
    // to -0.5.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"factor\": 0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("\"factor\": -0.5"), std::string::npos) << lines[2];
}

// The folder count is the number of cycles passed over between two clearings. At 1 h it is 24, so
// cycles 25 and 50 clear; at 12 h it is 2, giving 3, 6 and 9; at 25 h it is 0 and each cycle
// clears.
TEST_F(CycleTest, FolderStepComesEveryNPlusOneCycles) {
    const struct {
        nanoseconds interval;
        std::vector<int> wantCycles;  // 1-based cycles that clear the tree
    } cases[] = {
        {1h, {25, 50}},
        {12h, {3, 6, 9}},
        {25h, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        auto s = Section();
        s.Interval = c.interval;
        auto cl = Make(s, Recording());
        std::vector<int> cleared;
        for (int n = 1; n <= c.wantCycles.back(); ++n) {
            // The empty folders are made again before each cycle, so their absence afterwards is
            // the work of that cycle. Checking the parent shows that a folder left empty by the
            // removal of its child goes too.
            std::filesystem::create_directories(Root() + "/ab/cd");
            cl.cycle(base::Context::Background());
            if (!std::filesystem::exists(Root() + "/ab")) cleared.push_back(n);
        }
        EXPECT_EQ(cleared, c.wantCycles) << c.interval.count();
    }
    // The databases in the root are files: kept.
    EXPECT_TRUE(std::filesystem::exists(Root() + "/quarantine.db"));
}

TEST_F(CycleTest, ContextEndingMidCycleStillRunsEveryStep) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto deps = Recording();
    // The recorder is copied out before the member is replaced; a wrapper that called the member
    // itself would never return.
    auto am = deps.cleanActivityMonitorTables;
    deps.cleanActivityMonitorTables = [&, am](const base::Context& c) {
        // The context ends inside the first recorded step. The steps after it must still run, and
        // Run stops only once the cycle is complete.
        cancel();
        return am(c);
    };
    FakeClock clock;
    clock.Install(deps);
    auto s = Section();
    s.Interval = 5s;
    auto cl = Make(s, deps);
    cl.Run(ctx);

    EXPECT_EQ(steps_, (std::vector<std::string>{"am", "wbl", "releases", "incoming", "accounts out", "accounts in"}));
    EXPECT_EQ(testing::DeletedPerCycle(metric_).size(), 1u);
    EXPECT_TRUE(log_.Has("context is done, stop cleaning"));
}

// A cycle lasts 4 s on the fake clock and an optimisation is due every 3 s, so the two timers
// collide. Each is set again from the end of its own work, which means that missed turns are not
// made up for.
TEST_F(CycleTest, TimersAreReArmedAfterTheWorkAndServedInTurn) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FakeClock clock;
    auto deps = Recording();
    std::vector<nanoseconds> cycles;
    deps.cleanIncomingStats = [&] {
        cycles.push_back(clock.Elapsed());
        clock.t += 4s;  // a cycle takes 4 s
        // Ending the context inside the third cycle lets that cycle finish and then ends Run.
        if (cycles.size() == 3) cancel();
        return base::Ok();
    };
    // A closed database makes each optimisation fail and leave a log line that can be counted. The
    // object is static because the hook returns a reference to it.
    deps.quarantineDB = []() -> db::DB& {
        static db::DB closed = db::DB::Closed();
        return closed;
    };
    clock.Install(deps);
    auto s = Section();
    s.Interval = 5s;
    s.OptimizeDBInterval = 3s;
    auto cl = Make(s, deps);
    cl.Run(ctx);

    // Cycles at 5, then 5 s after each end (9 + 5, 18 + 5).
    EXPECT_EQ(cycles, (std::vector<nanoseconds>{5s, 14s, 23s}));
    // Optimisations due at 1 and 4; the one due at 7 waits for the cycle and runs at 9, the next is due at 12;
    // the one due at 15 runs after the cycle at 14, at 18, and the next is due at 21. The context has ended by the
    // wait after the third cycle.
    EXPECT_EQ(clock.waitedFor, (std::vector<nanoseconds>{1s, 4s, 5s, 7s, 12s, 14s, 15s, 21s, 23s}));
    // The six optimisations ran at 1, 4, 9, 12, 18 and 21 s. Their failure does not stop the
    // timers.
    EXPECT_EQ(log_.WithMessage("failed to optimize dbs").size(), 6u);

    const auto start = log_.WithMessage("start cleaner");
    ASSERT_EQ(start.size(), 1u);
    // Intervals are logged in milliseconds, so 5 s reads 5000.
    for (const char* field : {"\"rootDir\": ", "\"ttlHours\": 24", "\"batchSize\": 50", "\"interval\": 5000",
                              "\"optimizeDBInterval\": 3000", "\"component\": \"Cleaner\""}) {
        EXPECT_NE(start[0].find(field), std::string::npos) << field << " in " << start[0];
    }
}

TEST_F(CycleTest, LongIntervalStartsTheFirstCycleAfterTenSeconds) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    FakeClock clock;
    auto deps = Recording();
    std::vector<nanoseconds> cycles;
    deps.cleanIncomingStats = [&] {
        cycles.push_back(clock.Elapsed());
        if (cycles.size() == 2) cancel();
        return base::Ok();
    };
    clock.Install(deps);
    auto s = Section();
    s.Interval = 1min;
    auto cl = Make(s, deps);
    cl.Run(ctx);
    // The interval of one minute is longer than 10 s, so the first cycle starts at 10 s. It takes
    // no time on the fake clock, and the second follows 60 s later.
    EXPECT_EQ(cycles, (std::vector<nanoseconds>{10s, 70s}));
    EXPECT_TRUE(log_.Has("db optimized"));  // the real databases at 1 s
}

// Both databases are tried even when the first fails, and the one error names the outcome of each,
// with <nil> for a success.
TEST_F(CycleTest, OptimizeReportsEachDatabase) {
    static db::DB closed = db::DB::Closed();
    auto closedDB = []() -> db::DB& { return closed; };
    const struct {
        bool quarantineClosed;
        bool amClosed;
        std::optional<std::string> want;
    } cases[] = {
        {false, false, std::nullopt},
        {false, true, "optmize dbs failed, quaratnine: <nil>, am: sql: database is closed"},
        {true, false, "optmize dbs failed, quaratnine: sql: database is closed, am: <nil>"},
        {true, true, "optmize dbs failed, quaratnine: sql: database is closed, am: sql: database is closed"},
    };
    for (const auto& c : cases) {
        // A hook that stays unset makes the cleaner use the process's own database.
        CleanerDeps deps;
        if (c.quarantineClosed) deps.quarantineDB = closedDB;
        if (c.amClosed) deps.amDB = closedDB;
        auto cl = Make(Section(), deps);
        auto st = cl.optimizeDB(base::Context::Background());
        EXPECT_EQ(st ? std::nullopt : std::optional<std::string>(st.error().Text()), c.want);
    }
    // Each of the four calls announces itself, but only the one where both databases succeed
    // reports the end.
    EXPECT_EQ(log_.WithMessage("optimizing dbs").size(), 4u);
    EXPECT_EQ(log_.WithMessage("db optimized").size(), 1u);
}

// The optimisation gives free pages back in steps on an incremental database and vacuums a small other one whole;
// it leaves a large other one alone rather than hold its writers.
TEST_F(CycleTest, OptimizeReleasesFreePagesWithoutAWholeVacuumOfALargeFile) {
    auto& q = db::QuarantineDB();
    const auto scalar = [&](std::string_view sql) {
        int64_t v = -1;
        SV_EXPECT_OK(q.Get(models::testing::Ctx(), sql, {}, v));
        return v;
    };
    // Leaves free pages behind by inserting rows and deleting them all. Two blobs of 3000 bytes do
    // not fit into one page of 4096, so each row takes at least a page and the count of rows is
    // roughly the count of pages freed.
    const auto fill = [&](int rows) {
        models::testing::Exec("CREATE TABLE IF NOT EXISTS filler (b BLOB)");
        models::testing::Exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO filler SELECT randomblob(3000) FROM n",
            {rows});
        models::testing::Exec("DELETE FROM filler");
    };
    ASSERT_EQ(scalar("PRAGMA auto_vacuum"), kIncrementalVacuum);
    fill(3000);
    const int64_t freeBefore = scalar("PRAGMA freelist_count");
    // More than two steps' worth of free pages, so a single step could not bring the count to
    // zero.
    ASSERT_GT(freeBefore, 2 * kVacuumStepPages);
    auto cl = Make(Section());
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));
    EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);
    EXPECT_EQ(log_.WithMessage("releasing free pages").size(), 1u);

    // A database that is not incremental: a small one is vacuumed whole.
    models::testing::Exec("PRAGMA auto_vacuum = NONE");
    models::testing::Exec("VACUUM");
    ASSERT_EQ(scalar("PRAGMA auto_vacuum"), 0);
    fill(1000);
    ASSERT_GT(scalar("PRAGMA freelist_count"), 0);
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));
    EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);

    // A large one keeps its free pages and says why.
    fill(6000);
    const int64_t kept = scalar("PRAGMA freelist_count");
    // These rows stay. They take up pages from the free list, which is why the filler is written
    // once more below before the optimisation runs.
    models::testing::Exec(
        "CREATE TABLE live AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "SELECT randomblob(3000) AS b FROM n");
    // Page count less free pages is the live data, here compared with the limit in pages of 4096
    // bytes. Below the limit this would be just another small database.
    ASSERT_GT(scalar("PRAGMA page_count") - scalar("PRAGMA freelist_count"), kQuickVacuumBytes / 4096);
    fill(6000);
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));
    // Had the file been vacuumed, the count would be zero.
    EXPECT_GE(scalar("PRAGMA freelist_count"), kept);
    EXPECT_EQ(
        log_.WithMessage("vacuum skipped: the database is too large to vacuum without holding up its writers").size(),
        1u);
}

// A WAL past the catch-up size is copied by the checkpoint thread, beside the stores, before the TRUNCATE checkpoint
// that holds the connection; a smaller one goes to the checkpoint at once. A large WAL file is not truncated.
TEST_F(CycleTest, OptimizeLetsTheCheckpointThreadCopyALargeWALFirst) {
    // Counts the lines of the quarantine database only, because the optimisation covers the
    // activity monitor's as well and could log the same message for it.
    const auto copied = [&] {
        size_t n = 0;
        for (const auto& l : log_.WithMessage("wal copied before its truncation")) {
            n += l.find("\"db\": \"quarantine\"") != std::string::npos;
        }
        return n;
    };
    auto cl = Make(Section());
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));  // the migrations' WAL goes
    // The first optimisation may already have logged a copy, so later checks compare with this
    // count and not with zero.
    const size_t before = copied();

    models::testing::Exec("CREATE TABLE filler (b BLOB)");
    models::testing::Exec("INSERT INTO filler VALUES (randomblob(1000))");
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));
    EXPECT_EQ(copied(), before) << "a WAL of a few pages";

    // Each row fills at least one page and each changed page goes into the WAL, so twice the
    // threshold in rows is certain to pass it.
    models::testing::Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO filler SELECT randomblob(3000) FROM n",
        {int64_t{2} * kTruncateCatchUpPages});
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));
    EXPECT_EQ(copied(), before + 1) << log_.Text();
    constexpr std::string_view kSkipped =
        "wal truncation skipped: the file is too large to truncate without holding up its writers";
    // This WAL is large enough to be copied first but still small enough to be truncated.
    EXPECT_FALSE(log_.Has(std::string(kSkipped)));

    // A WAL file past the quick size keeps its blocks: SQLite writes it again from its start.
    const std::string wal = db::QuarantineDB().Path() + "-wal";
    // The insert is one transaction, so all its pages are in the WAL before a checkpoint can
    // begin. The 1000 extra rows take the file clearly past the limit.
    models::testing::Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO filler SELECT randomblob(3000) FROM n",
        {kQuickTruncateWALBytes / 4096 + 1000});
    ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(wal)), kQuickTruncateWALBytes);
    SV_ASSERT_OK(cl.optimizeDB(base::Context::Background()));
    const auto skipped = log_.WithMessage(std::string(kSkipped));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("\"db\": \"quarantine\""), std::string::npos) << skipped[0];
    EXPECT_GT(static_cast<int64_t>(std::filesystem::file_size(wal)), kQuickTruncateWALBytes);
    // Skipping the truncation does not skip the copying: this WAL was copied as well.
    EXPECT_EQ(copied(), before + 2);
}

// The expiry's and the trim's selections need no write connection: they run while this thread holds the only one
// in a transaction, and the deletions get what they selected.
TEST_F(CycleTest, SelectionsRunBesideAHeldWriteConnection) {
    using testing::MiB;
    SaveAccount("acc", MiB);
    // Twice the TTL of 24 h, so the expiry selects this message. The fresh one is too young for
    // that and is there for the trim, being three times the account's limit.
    const auto expired = SaveEmail("acc", "out", 1000, Now() - 48 * 3600);
    const auto fresh = SaveEmail("acc", "out", 3 * MiB, Now());
    std::vector<std::string> deleted;
    CleanerDeps deps;
    // Only notes the IDs. The rows stay in place, and no write connection is needed while this
    // thread holds it.
    deps.deleteEmails = [&](const models::Emails& emails) {
        for (const auto& e : emails) deleted.push_back(e.ID);
        return base::Ok();
    };
    auto cl = Make(Section(), deps);
    models::Account acc;
    acc.Name = "acc";
    acc.LimitBytes = MiB;
    // The trim works from the usage in the account it is given, so the stored figure is copied
    // into this hand-made one.
    acc.UsedBytesOut = UsedBytes("acc", "used_bytes_out");

    auto& q = db::QuarantineDB();
    const int open = q.MaxOpenConns();
    // With a single connection, a selection that asked for it would have to wait for the
    // transaction below, which ends only after the selections return.
    q.SetMaxOpenConns(1);
    {
        auto tx = q.Begin(models::testing::Ctx());
        SV_ASSERT_OK(tx);
        SV_EXPECT_OK(cl.cleanOldQuarantineEntries());
        EXPECT_EQ(deleted, std::vector<std::string>{expired});
        deleted.clear();
        auto [removed, cleared, err] = cl.cleanAccount(acc, models::EmailDirection::Out);
        EXPECT_FALSE(err) << err->Text();
        // The expiry above deleted nothing for real, so the old message is selected again. Its
        // 1000 bytes leave 3 MiB against a target of 0.9 MiB, and the fresh one has to go as well.
        EXPECT_EQ(removed, 2);
        EXPECT_EQ(deleted, (std::vector<std::string>{expired, fresh})) << "oldest first";
        // The transaction ends before the former limit is restored, which gives the connection
        // back to the pool.
        SV_EXPECT_OK(tx->Rollback());
    }
    // The database object belongs to the process, so a limit left at 1 would carry over to later
    // users.
    q.SetMaxOpenConns(open);
}

TEST(PrepareAndRunTest, NonPositiveIntervalIsFatal) {
    for (nanoseconds interval : {nanoseconds(0), nanoseconds(-5s)}) {
        // A fatal error ends the process, so the call runs in a child. The changed configuration
        // stays in that child too.
        auto r = sv::testing::RunInChild([interval] {
            config::Instance().Cleaner.Interval = interval;
            PrepareAndRun(base::Context::Background());
        });
        // Exit code 1 without a signal tells an orderly fatal exit from a crash.
        EXPECT_EQ(r.ExitCode(), 1) << r.out << r.err;
        EXPECT_EQ(r.Signal(), 0);
        EXPECT_NE(r.out.find("cleaner interval must be positive"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("FATAL"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace sv::cleaner
