// Hourly and daily folds, retention clean-ups and the list-expiry clean-up.
#include "models/am/aggregator/aggregator.h"

#include <sqlite3.h>

#include <limits>

#include "models/am/aggregation_cache.h"
#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::models::am::aggregator {
namespace {

using testing::UnixOf;
using testing::Utc;

// Runs the hourly and daily folds and the clean-ups against real SQLite files and checks the
// tables, logs and errors they leave. Each test fixes the clock, seeds rows as of that instant,
// calls the entry point and reads the result back with SQL. Counts travel from raw `so_stats` rows
// to hourly buckets and on to daily rows, and a daily run includes the hourly step. Failures are
// provoked by triggers that abort a statement, or by cancelling the context mid-fold, to show what
// is rolled back and what is still committed. Expected values depend on the seeded times relative
// to the clock, so change the two together.
class AggregatorTest : public testing::AMFixture {
protected:
    // The base set-up goes first because seeding needs the migrated databases. The account
    // precedes the others since their rows carry its id.
    void SetUp() override {
        AMFixture::SetUp();
        acc_ = SeedAccount("acme");
        dom_ = SeedDomain(acc_, "x.com");
        se_ = SeedSenderEmail(acc_, dom_, "a@x.com");
        scr_ = SeedScript(acc_, "m.php");
    }
    std::string acc_, dom_, se_, scr_;
};

// At 10:00:01 the hour that began at 09:00:00 is not folded yet, so the row stamped exactly
// 09:00:00 stays raw while 08:59:59 goes into the 08:00 bucket.
TEST_F(AggregatorTest, HourlyFold) {
    SetNow(Utc(2024, 5, 1, 10, 0, 1));
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 8, 10, 0)), 1, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 8, 20, 0)), 3, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 8, 59, 59)), 0, 2);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 9, 0, 0)), 1, 0);
    SeedStat(acc_, UnixOf(Utc(2024, 5, 1, 7, 5, 0)), 2, 0);
    SeedStat("orphan", UnixOf(Utc(2024, 5, 1, 7, 5, 0)), 2, 0);  // of no kind: deleted, never folded
    SeedHourly("so_accounts", acc_, "2024-05-01 07:00:00", 9, 9, 9, 9);

    auto st = RunHourlyAggregation(Ctx());
    SV_ASSERT_OK(st);
    // The "by senders" columns count rows and the "by recipients" columns add up their counts: ham
    // rows of 1 and 3 give 2 and 4, the single spam row of 2 gives 1 and 2.
    EXPECT_EQ(Rows("SELECT id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, "
                   "spam_count_by_recipients FROM so_sender_emails_stat_hourly"),
              std::vector<std::string>{se_ + "|2024-05-01 08:00:00|2|1|4|2"});
    // An existing bucket keeps its row; the late counts are dropped.
    EXPECT_EQ(Rows("SELECT datetime, ham_count_by_senders FROM so_accounts_stat_hourly"),
              std::vector<std::string>{"2024-05-01 07:00:00|9"});
    // The late account row is deleted although its bucket ignored it, so raw rows do not pile up
    // behind an existing bucket.
    EXPECT_EQ(Rows("SELECT so_id, timestamp FROM so_stats"),
              std::vector<std::string>{se_ + "|" + std::to_string(UnixOf(Utc(2024, 5, 1, 9, 0, 0)))});
}

// Sums past the 64-bit range saturate instead of failing every fold with "integer overflow": one warn line per
// saturated row, naming the object and its bucket.
TEST_F(AggregatorTest, SumsPastTheRangeSaturate) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    SetNow(Utc(2024, 5, 1, 10, 0, 1));
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 8, 10, 0)), big, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 8, 20, 0)), 3, 0);
    SeedStat(acc_, UnixOf(Utc(2024, 5, 1, 8, 20, 0)), 3, 0);
    SV_ASSERT_OK(RunHourlyAggregation(Ctx()));
    // Only the sum is capped: the maximum plus 3 stays at the maximum, while the row count is
    // still the exact 2.
    EXPECT_EQ(Rows("SELECT id, ham_count_by_senders, ham_count_by_recipients FROM so_sender_emails_stat_hourly"),
              std::vector<std::string>{se_ + "|2|" + std::to_string(big)});
    // The account's sum of 3 is in range, which is why exactly one warning is expected below.
    EXPECT_EQ(Rows("SELECT ham_count_by_recipients FROM so_accounts_stat_hourly"), std::vector<std::string>{"3"});
    auto warned = LogFields("sum of counts saturated at 9223372036854775807");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0],
              (nlohmann::ordered_json{
                  {"table", "so_sender_emails_stat_hourly"}, {"id", se_}, {"bucket", "2024-05-01 08:00:00"}}));

    // Drops the hourly warning, so the single line expected after the daily run can come only from
    // the daily fold.
    ClearLog();
    // A second bucket of the same day pushes the daily sum over the range again: maximum plus 5 is
    // capped, and the row counts 2 and 1 add up to 3.
    SeedHourly("so_sender_emails", se_, "2024-05-01 09:00:00", 1, 0, 5, 0);
    SetNow(Utc(2024, 5, 2, 12, 0, 1));
    SV_ASSERT_OK(RunDailyAggregation(Ctx()));
    EXPECT_EQ(Rows("SELECT day, ham_count_by_senders, ham_count_by_recipients FROM so_sender_emails_stat_daily"),
              std::vector<std::string>{"2024-05-01|3|" + std::to_string(big)});
    warned = LogFields("sum of counts saturated at 9223372036854775807");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], (nlohmann::ordered_json{
                             {"table", "so_sender_emails_stat_daily"}, {"id", se_}, {"bucket", "2024-05-01"}}));
}

TEST_F(AggregatorTest, DailyRunAndTheRowsOfTheLastHour) {
    // `TearDown` restores the whole saved config, so this level does not reach later tests.
    config::Instance().Logger.Level = "debug";
    SetNow(Utc(2024, 5, 2, 0, 0, 1));
    SeedDaily("so_accounts", acc_, "2024-04-02", 1, 1, 1, 1);  // today-30
    SeedDaily("so_accounts", acc_, "2024-04-03", 1, 1, 1, 1);  // today-29 stays
    SeedHourly("so_sender_emails", se_, "2024-05-01 10:00:00", 2, 0, 5, 0);
    SeedHourly("so_sender_emails", se_, "2024-04-30 10:00:00", 1, 0, 1, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 23, 0, 0)), 1, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 23, 30, 0)), 4, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 2, 0, 0, 0)), 1, 0);

    auto st = RunDailyAggregation(Ctx());
    SV_ASSERT_OK(st);
    EXPECT_EQ(Rows("SELECT day FROM so_accounts_stat_daily ORDER BY day"), (std::vector<std::string>{"2024-04-03"}));
    // May 1 combines the seeded bucket (2 and 5) with the two raw rows of 23:00:00 and 23:30:00 (2
    // rows, sum 5), giving 4 and 10. The last hour therefore reaches the daily row although it has
    // only just ended.
    EXPECT_EQ(Rows("SELECT day, ham_count_by_senders, ham_count_by_recipients FROM so_sender_emails_stat_daily "
                   "ORDER BY day"),
              (std::vector<std::string>{"2024-04-30|1|1", "2024-05-01|4|10"}));
    EXPECT_EQ(One("SELECT count(*) FROM so_sender_emails_stat_hourly"), "0");
    // The 23:00:00 row is over an hour old at 00:00:01 and is deleted. The 23:30:00 row stays raw
    // even though it is already counted in the daily row.
    EXPECT_EQ(Rows("SELECT timestamp FROM so_stats ORDER BY timestamp"),
              (std::vector<std::string>{std::to_string(UnixOf(Utc(2024, 5, 1, 23, 30, 0))),
                                        std::to_string(UnixOf(Utc(2024, 5, 2, 0, 0, 0)))}));
    EXPECT_FALSE(LogFields("daily aggregation: hourly aggregation finished successfully").empty());
    // The log holds results for other operations too; without the flag the loop would pass when no
    // matching line exists.
    bool sawDelete = false;
    for (const auto& f : LogFields("operation result")) {
        if (f["tableName"] == "so_accounts_stat_daily" && f["operation"] == "delete") {
            EXPECT_EQ(f["rowsAffected"], 1);
            sawDelete = true;
        }
    }
    EXPECT_TRUE(sawDelete);

    // 01:00:01: the rows of 23:00:01-23:59:59 are folded again but yesterday's daily row stays as it is.
    SetNow(Utc(2024, 5, 2, 1, 0, 1));
    SV_ASSERT_OK(RunHourlyAggregation(Ctx()));
    // The new bucket holds just the 4 of 23:30:00, as the row of 23:00:00 is already gone.
    EXPECT_EQ(Rows("SELECT datetime, ham_count_by_recipients FROM so_sender_emails_stat_hourly ORDER BY datetime"),
              (std::vector<std::string>{"2024-05-01 23:00:00|4"}));
    SetNow(Utc(2024, 5, 3, 0, 0, 1));
    SV_ASSERT_OK(RunDailyAggregation(Ctx()));
    // The re-created 23:00 bucket meets an existing May 1 row and is dropped, so the total stays
    // 10 instead of becoming 14. The midnight row counts for May 2.
    EXPECT_EQ(Rows("SELECT day, ham_count_by_recipients FROM so_sender_emails_stat_daily ORDER BY day"),
              (std::vector<std::string>{"2024-04-30|1", "2024-05-01|10", "2024-05-02|1"}));
}

TEST_F(AggregatorTest, FailingDailyCleanUpCommitsTheRest) {
    SetNow(Utc(2024, 5, 2, 12, 0, 1));
    SeedHourly("so_domains", dom_, "2024-05-01 10:00:00", 2, 0, 2, 0);
    RaiseOn("no_trim", "BEFORE DELETE ON so_domains_stat_daily", "trim broken");
    // A row past retention is needed for the trigger to fire, since a delete that matches nothing
    // runs no row trigger. Inserting it is unaffected by the trigger.
    SeedDaily("so_domains", dom_, "2024-01-01", 1, 1, 1, 1);
    auto st = RunDailyAggregation(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "daily aggregation failed, errors: failed to clean so_domains_stat_daily: trim broken");
    // The overdue row survives the failed trim, yet the new May 1 row is there and its hourly
    // source is gone: the error is reported without undoing the fold.
    EXPECT_EQ(Rows("SELECT day FROM so_domains_stat_daily ORDER BY day"),
              (std::vector<std::string>{"2024-01-01", "2024-05-01"}));
    EXPECT_EQ(One("SELECT count(*) FROM so_domains_stat_hourly"), "0");
}

// Unlike a failed trim, a failed fold undoes the whole step: no account bucket is left and both
// raw rows remain for the next run.
TEST_F(AggregatorTest, FailingFoldKeepsNothing) {
    SetNow(Utc(2024, 5, 1, 10, 0, 1));
    SeedStat(acc_, UnixOf(Utc(2024, 5, 1, 7, 0, 0)), 1, 0);
    SeedStat(se_, UnixOf(Utc(2024, 5, 1, 7, 0, 0)), 1, 0);
    RaiseOn("no_fold", "BEFORE INSERT ON so_sender_emails_stat_hourly", "fold broken");
    auto st = RunHourlyAggregation(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to aggregate stat by hour for so_sender_emails/so_sender_emails_stat_hourly: fold broken");
    EXPECT_EQ(One("SELECT count(*) FROM so_accounts_stat_hourly"), "0");
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "2");

    // The daily run folds raw rows by hour first, so this trigger would stop it before it reached
    // the daily insert under test.
    DropTrigger("no_fold");
    SeedHourly("so_domains", dom_, "2024-04-30 10:00:00", 2, 0, 2, 0);
    RaiseOn("no_dfold", "BEFORE INSERT ON so_domains_stat_daily", "dfold broken");
    st = RunDailyAggregation(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to aggregate stat by day for so_domains_stat_hourly/so_domains_stat_daily: dfold broken");
    EXPECT_EQ(One("SELECT count(*) FROM so_accounts_stat_daily"), "0");
    EXPECT_EQ(One("SELECT count(*) FROM so_domains_stat_hourly"), "1");
}

TEST_F(AggregatorTest, DailyCacheEmptiedOnEveryWayOut) {
    SetNow(Utc(2024, 5, 2, 12, 0, 1));
    SeedDaily("so_accounts", acc_, "2024-05-01", 1, 0, 1, 0);
    // Returns -1 when the load fails, which no seeded count can be mistaken for.
    auto load = [&] {
        auto s = GetDailyAggregationStatForSenderObject(Ctx(), acc_, constants::SoType::Account);
        SV_EXPECT_OK(s);
        return s ? (*s)->GetSum().HamCountBySenders : -1;
    };
    EXPECT_EQ(load(), 1);
    // Changes the table behind the cache's back; a later load shows the new value only if the
    // cache was emptied in between.
    Exec("UPDATE so_accounts_stat_daily SET ham_count_by_senders = 2");
    EXPECT_EQ(load(), 1);  // cached
    SV_ASSERT_OK(RunDailyAggregation(Ctx()));
    EXPECT_EQ(load(), 2);

    Exec("UPDATE so_accounts_stat_daily SET ham_count_by_senders = 3");
    RaiseOn("no_hourly", "BEFORE INSERT ON so_accounts_stat_hourly", "hourly broken");
    // Gives the hourly step an account row to insert; without it the trigger would not fire and
    // the run would not fail.
    SeedStat(acc_, UnixOf(Utc(2024, 5, 2, 5, 0, 0)), 1, 0);
    ASSERT_FALSE(RunDailyAggregation(Ctx()));
    EXPECT_EQ(load(), 3);
}

// Set only while the run under test is active. The hook is a plain C callback that captures
// nothing, so it finds the cancel function here.
base::CancelFunc* cancelOnInsert = nullptr;

// SQLite calls this for each row changed, inside the running statement, so the cancel lands in the
// middle of the fold's transaction.
void cancelHook(void*, int, const char*, const char* table, sqlite3_int64) {
    if (cancelOnInsert != nullptr && std::string_view(table) == "so_accounts_stat_hourly") (*cancelOnInsert)();
}

TEST_F(AggregatorTest, CancelledRunRollsBack) {
    testing::StatementLog::Instance().AddConnectionHook(
        [](sqlite3* db) { sqlite3_update_hook(db, cancelHook, nullptr); });
    // Connection hooks apply only to connections opened after they are added, so the databases are
    // opened again after the fixture's own set-up.
    InitDatabases();
    SetNow(Utc(2024, 5, 1, 10, 0, 1));
    SeedStat(acc_, UnixOf(Utc(2024, 5, 1, 7, 0, 0)), 1, 0);
    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancelOnInsert = &cancel;
    auto st = RunHourlyAggregation(ctx);
    // Cleared before the checks, because `cancel` is a local and the hook stays installed on the
    // connection.
    cancelOnInsert = nullptr;
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Text();
    EXPECT_EQ(One("SELECT count(*) FROM so_accounts_stat_hourly"), "0");
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "1");
}

TEST_F(AggregatorTest, Retention) {
    config::Instance().Logger.Level = "debug";
    SetNow(Utc(2024, 5, 1, 10, 0, 0));
    const int64_t now = NowUnix();
    // The limit is inclusive: a row exactly 97200 seconds (27 hours) old is kept and one a second
    // older goes. The rate-limit rows do the same at 3600 seconds.
    SeedStat(se_, now - 97200, 1, 0);
    SeedStat(se_, now - 97201, 1, 0);
    Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('a', ?), ('b', ?)", {now - 3600, now - 3601});
    SV_ASSERT_OK(CleanActivityMonitorTables(Ctx()));
    EXPECT_EQ(Rows("SELECT timestamp FROM so_stats"), std::vector<std::string>{std::to_string(now - 97200)});
    EXPECT_EQ(Rows("SELECT so_id FROM so_rate_limited"), std::vector<std::string>{"a"});
    auto lines = LogFields("CleanActivityMonitorTables");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dump(), R"({"table":"so_stats","cleaned":1})");
    ClearLog();
    SV_ASSERT_OK(CleanActivityMonitorTables(Ctx()));
    // A run that removes nothing logs nothing.
    EXPECT_TRUE(LogFields("CleanActivityMonitorTables").empty());

    SeedStat(se_, now - 100000, 1, 0);
    Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('c', ?)", {now - 5000});
    RaiseOn("no_rl", "BEFORE DELETE ON so_rate_limited", "rl broken");
    auto st = CleanActivityMonitorTables(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to clean so_rate_limited: failed to clean old records from so_rate_limited table: rl broken");
    // The 100000-second-old row is still there beside the kept one: the failure on the second
    // table also undoes the clean-up of `so_stats`.
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "2");

    auto tx = AM().Begin(Ctx());
    SV_ASSERT_OK(tx);
    auto [n, err] = CleanOldRecords(Ctx(), *tx, "so_rate_limited", 3600);
    // A count of -1 marks a failed delete, as distinct from 0 for nothing to delete.
    EXPECT_EQ(n, -1);
    EXPECT_FALSE(err);
}

TEST_F(AggregatorTest, ExpiredListEntries) {
    SetNow(Utc(2024, 5, 1, 10, 0, 0));
    const int64_t now = NowUnix();
    Exec(
        "INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type) VALUES "
        "('domain', 'old', ?, 1), ('domain', 'now', ?, 2), ('domain', 'later', ?, 1)",
        {now - 1, now, now + 1});
    SV_ASSERT_OK(CleanExpiredWhiteBlackListRecords(Ctx()));
    // An entry expires only once its date is strictly in the past, so the one dated exactly now
    // survives.
    EXPECT_EQ(Rows("SELECT so_name FROM so_white_black_list ORDER BY id"), (std::vector<std::string>{"now", "later"}));
    EXPECT_EQ(LogFields("CleanExpiredWhiteBlackListRecords: cleaning records").at(0)["count"], 1);
    RaiseOn("no_del", "BEFORE DELETE ON so_white_black_list", "wb broken");
    // By the next midnight both remaining entries have expired, so the delete has rows to fire the
    // trigger on; its failure keeps both.
    SetNow(Utc(2024, 5, 2));
    auto st = CleanExpiredWhiteBlackListRecords(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "wb broken");
    EXPECT_EQ(One("SELECT count(*) FROM so_white_black_list"), "2");
}

}  // namespace
}  // namespace sv::models::am::aggregator
