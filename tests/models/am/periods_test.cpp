// Statistics by time period: raw counts, the aggregate tables, the daily cache and their bounds.
#include <limits>
#include <utility>

#include "models/am/aggregation_cache.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/am_fixture.h"
#include "models/am/internal/aggregation_cache.h"
#include "models/am/sender_email.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using testing::StatementLog;
using testing::UnixOf;
using testing::Utc;

// Tests read periods through an address object and its parents, so most start by seeding rows and
// end by comparing sums worked out by hand.
class PeriodsTest : public testing::AMFixture {
protected:
    // A stored chain acme / x.com / s@x.com.
    void SetUp() override {
        AMFixture::SetUp();
        // Parents come first, because each seed call takes the id the one before returned.
        acc_ = SeedAccount("acme");
        dom_ = SeedDomain(acc_, "x.com");
        se_ = SeedSenderEmail(acc_, dom_, "s@x.com");
    }
    // Builds a new object on each call, so no period is loaded in it yet; what two calls can share
    // lies outside the object, such as the daily cache. A failed load is reported, but the object
    // is still returned.
    std::unique_ptr<SenderEmail> Loaded(TimePeriod p) {
        auto so = NewSenderEmail("s@x.com", "x.com", "acme", 1);
        auto st = so->Populate(Ctx(), p);
        SV_EXPECT_OK(st);
        return so;
    }
    std::string acc_, dom_, se_;
};

// Mode 1 counts rows with a nonzero count, mode 2 adds the counts up. Within the hour the address
// has ham rows of 1, 2 and 5, so 3 or 8, and one spam row of 4, so 1 or 4.
TEST_F(PeriodsTest, LastHourCountsByMode) {
    SetNow(Utc(2024, 5, 1, 14, 35));
    const int64_t now = NowUnix();
    SeedStat(se_, now - 10, 1, 0);
    SeedStat(se_, now - 20, 2, 0);
    SeedStat(se_, now - 3599, 5, 0);
    SeedStat(se_, now - 30, 0, 4);
    SeedStat(se_, now - 3600, 100, 100);  // exactly 3600 s old: out
    SeedStat(dom_, now - 5, 7, 0);
    struct Case {
        int64_t mode;
        int64_t ham, spam, domainHam;
    };
    for (const auto& c : std::vector<Case>{{1, 3, 1, 1}, {2, 8, 4, 7}}) {
        SCOPED_TRACE(c.mode);
        SetServerLimits(c.mode, 0, 0, 0, 0);
        auto so = Loaded(periodLastHour);
        EXPECT_EQ(so->GetHamMessages(periodLastHour), c.ham);
        EXPECT_EQ(so->GetSpamMessages(periodLastHour), c.spam);
        // The domain reads rows stored under its own id, here the single row of 7. The address's
        // rows do not flow up to it, and the account, with no rows, stays at 0.
        EXPECT_EQ(so->Domain.GetHamMessages(periodLastHour), c.domainHam);
        EXPECT_EQ(so->Domain.Account.GetHamMessages(periodLastHour), 0);
        // Loaded once: a new row is not seen by the same object.
        SeedStat(se_, now - 1, 50, 0);
        SV_ASSERT_OK(so->Populate(Ctx(), periodLastHour));
        EXPECT_EQ(so->GetHamMessages(periodLastHour), c.ham);
        // Without this the mode 2 pass would find the extra row inside its hour and read 58
        // instead of 8.
        Exec("DELETE FROM so_stats WHERE ham_count = 50");
        // A period never loaded reads 0.
        EXPECT_EQ(so->GetHamMessages(periodRecentRaw), 0);
    }
}

// The bound is the start of the previous hour, but not before today's midnight: at 00:20 the
// previous hour began at 23:00 yesterday, so 00:00 is used. At exactly 01:00 the two agree.
TEST_F(PeriodsTest, RecentRawStartsAtThePreviousUTCHour) {
    struct Case {
        SysTime now;
        SysTime bound;
    };
    const std::vector<Case> cases = {
        {Utc(2024, 5, 1, 14, 35), Utc(2024, 5, 1, 13, 0)},
        {Utc(2024, 5, 1, 0, 20), Utc(2024, 5, 1, 0, 0)},
        {Utc(2024, 5, 1, 1, 0), Utc(2024, 5, 1, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(UnixOf(c.now));
        Exec("DELETE FROM so_stats");
        SetNow(c.now);
        // One row on the bound and one a second before it. The first must count and the second
        // must not, so a bound off by a second either way changes the sum.
        SeedStat(se_, UnixOf(c.bound), 1, 0);
        SeedStat(se_, UnixOf(c.bound) - 1, 10, 0);
        auto so = Loaded(periodAllTheTime);
        ASSERT_NE(so->GetStat(periodRecentRaw), nullptr);
        EXPECT_EQ(so->GetStat(periodRecentRaw)->GetSum(), (MessagesStatItem{1, 0, 0, 0}));
        EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 1);
    }
}

TEST_F(PeriodsTest, AllTheTimeJoinsDailyHourlyAndRecent) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    SeedDaily("so_sender_emails", se_, "2024-05-08", 1, 2, 3, 4);
    SeedDaily("so_sender_emails", se_, "2024-05-09", 10, 20, 30, 40);
    SeedDaily("so_sender_emails", se_, "2024-05-10", 500, 500, 500, 500);  // hidden by today's entry
    SeedHourly("so_sender_emails", se_, "2024-05-10 09:00:00", 1, 1, 2, 2);
    SeedHourly("so_sender_emails", se_, "2024-05-10 10:00:00", 1, 0, 3, 0);
    // Hourly rows from before today are left out, since their day is covered by its daily row;
    // adding this one would count 9 May twice.
    SeedHourly("so_sender_emails", se_, "2024-05-09 23:00:00", 100, 100, 100, 100);  // yesterday
    SeedStat(se_, NowUnix() - 60, 4, 0);
    SeedStat(se_, NowUnix() - 120, 0, 2);

    SetServerLimits(2, 0, 0, 0, 0);
    auto so = Loaded(periodAllTheTime);
    auto all = so->GetStat(periodAllTheTime);
    ASSERT_NE(all, nullptr);
    ASSERT_TRUE(all->PeriodStats.has_value());
    // Today's entry is built from today's hourly rows plus the recent raw ones. Raw counts go only
    // to the recipient pair in mode 2: ham 2 + 3 + 4 = 9 and spam 2 + 0 + 2 = 4, while the sender
    // pair stays at the hourly 2 and 1.
    EXPECT_EQ(*all->PeriodStats, (PeriodStatsMap{{Utc(2024, 5, 8), {1, 2, 3, 4}},
                                                 {Utc(2024, 5, 9), {10, 20, 30, 40}},
                                                 {Utc(2024, 5, 10), {2, 1, 9, 4}}}));
    auto hourly = so->GetStat(periodHourlyAggregated);
    ASSERT_NE(hourly, nullptr);
    EXPECT_EQ(hourly->PeriodStats->size(), 2u);
    EXPECT_EQ(hourly->PeriodStats->begin()->first, Utc(2024, 5, 10, 9));
    // Recipients in mode 2, read twice alike.
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 3 + 30 + 9);
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 3 + 30 + 9);
    EXPECT_EQ(so->GetSpamMessages(periodAllTheTime), 4 + 40 + 4);
    // The parents load the same period.
    EXPECT_NE(so->Domain.GetStat(periodAllTheTime), nullptr);
    EXPECT_NE(so->Domain.Account.GetStat(periodAllTheTime), nullptr);
}

// Counts that no 64-bit sum holds saturate at the largest integer, with one warn line naming the object; NULL
// counters of the folded tables count as 0 instead of failing the verdict.
TEST_F(PeriodsTest, HugeAndNullCountsSaturateOrCountAsZero) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    Exec(
        "INSERT INTO so_sender_emails_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, '2024-05-08', NULL, NULL, NULL, 4)",
        {se_});
    SeedDaily("so_sender_emails", se_, "2024-05-09", 1, 1, kMax, 1);
    Exec(
        "INSERT INTO so_sender_emails_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, '2024-05-10 09:00:00', NULL, 2, NULL, 2)",
        {se_});
    // Two rows of 2^62 add up to 2^63, one more than the largest integer. The row of 5 checks that
    // a sum already at the limit stays there. All three are recent enough for both the last hour
    // and the recent raw period.
    SeedStat(se_, NowUnix() - 60, int64_t{1} << 62, 0);
    SeedStat(se_, NowUnix() - 61, int64_t{1} << 62, 0);
    SeedStat(se_, NowUnix() - 62, 5, 0);

    SetServerLimits(2, 0, 0, 0, 0);
    auto so = Loaded(periodAllTheTime);
    SV_ASSERT_OK(so->Populate(Ctx(), periodLastHour));
    EXPECT_EQ(so->GetHamMessages(periodLastHour), kMax);
    EXPECT_EQ(so->GetHamMessages(periodRecentRaw), kMax);
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), kMax);
    // The NULL ham counters do not cost their rows the spam counts beside them: 4 and 1 from the
    // daily rows, 2 from the hourly one.
    EXPECT_EQ(so->GetSpamMessages(periodAllTheTime), 4 + 1 + 2);
    auto daily = so->GetStat(periodDailyAggregated);
    ASSERT_NE(daily, nullptr);
    EXPECT_EQ(daily->PeriodStats->at(Utc(2024, 5, 8)), (MessagesStatItem{0, 0, 0, 4}));
    const auto warns = LogFields("sum of counts past the 64-bit range, saturated at 9223372036854775807");
    // Needed before the loop, which would pass on an empty list. The "" default turns a line
    // without soId into a mismatch.
    ASSERT_FALSE(warns.empty());
    for (const auto& w : warns) EXPECT_EQ(w.value("soId", ""), se_) << w.dump();
    EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
    EXPECT_EQ(SaturatingAdd(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(SaturatingAdd(kMax, -1), kMax - 1);
}

// With no daily or hourly rows the whole sum, 3 + 4, comes from today's raw part. A read that
// added this part into the stored period would give 14 the second time.
TEST_F(PeriodsTest, RawRowsOnlyInRecipientModeReadTheSameTwice) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    SetServerLimits(2, 0, 0, 0, 0);
    SeedStat(se_, NowUnix() - 60, 3, 0);
    SeedStat(se_, NowUnix() - 70, 4, 0);
    auto so = Loaded(periodAllTheTime);
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 7);
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 7);
    EXPECT_EQ(so->GetSpamMessages(periodAllTheTime), 0);
}

TEST_F(PeriodsTest, EmptyObject) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    auto so = Loaded(periodAllTheTime);
    SV_ASSERT_OK(so->Populate(Ctx(), periodMinTimestamp));
    auto all = so->GetStat(periodAllTheTime);
    ASSERT_NE(all, nullptr);
    // Today's entry is there even when nothing was counted, with four zero counters, so the map is
    // not empty.
    EXPECT_EQ(*all->PeriodStats, (PeriodStatsMap{{Utc(2024, 5, 10), {}}}));
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 0);
    EXPECT_EQ(so->GetSpamMessages(periodAllTheTime), 0);
    EXPECT_EQ(so->GetMinTimestamp(), 0);
    // Asking for a part alone loads nothing.
    auto part = Loaded(periodHourlyAggregated);
    EXPECT_EQ(part->GetStat(periodHourlyAggregated), nullptr);
    EXPECT_EQ(part->GetHamMessages(periodHourlyAggregated), 0);
}

// The later day is seeded first, so taking the first stored row would fail. Each level looks at
// its own daily table: the domain finds 2 January, and the account, without rows, gives 0.
TEST_F(PeriodsTest, MinTimestampIsTheEarliestDay) {
    SeedDaily("so_sender_emails", se_, "2024-05-09", 1, 0, 1, 0);
    SeedDaily("so_sender_emails", se_, "2024-04-30", 1, 0, 1, 0);
    SeedDaily("so_domains", dom_, "2024-01-02", 1, 0, 1, 0);
    auto so = Loaded(periodMinTimestamp);
    EXPECT_EQ(so->GetMinTimestamp(), UnixOf(Utc(2024, 4, 30)));
    EXPECT_EQ(so->Domain.GetMinTimestamp(), UnixOf(Utc(2024, 1, 2)));
    EXPECT_EQ(so->Domain.Account.GetMinTimestamp(), 0);
}

TEST_F(PeriodsTest, DailyTableReadOncePerIdUntilDropped) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    SeedDaily("so_sender_emails", se_, "2024-05-09", 1, 0, 1, 0);
    // Counts reads of the address's daily table only. Loading also reads the parents' own daily
    // tables, which would raise the number if they were matched.
    auto dailyReads = [](const std::vector<std::string>& statements) {
        return std::count_if(statements.begin(), statements.end(), [](const std::string& s) {
            return s.find("FROM so_sender_emails_stat_daily") != std::string::npos;
        });
    };
    StatementLog::Instance().Start();
    auto first = Loaded(periodAllTheTime);
    EXPECT_EQ(dailyReads(StatementLog::Instance().Stop()), 1);

    // Stored after the first load, so the cached record lacks it: the second object reads 1, and
    // only after the drop does 1 + 5 = 6 appear.
    SeedDaily("so_sender_emails", se_, "2024-05-08", 5, 0, 5, 0);
    StatementLog::Instance().Start();
    auto second = Loaded(periodAllTheTime);
    EXPECT_EQ(dailyReads(StatementLog::Instance().Stop()), 0);
    EXPECT_EQ(second->GetHamMessages(periodAllTheTime), 1);
    // Compares the pointers, not the sums: both objects hold the very same record, so it must not
    // be changed through either of them.
    EXPECT_EQ(second->GetStat(periodDailyAggregated), first->GetStat(periodDailyAggregated));

    DropDailyAggregationCache();
    StatementLog::Instance().Start();
    auto third = Loaded(periodAllTheTime);
    EXPECT_EQ(dailyReads(StatementLog::Instance().Stop()), 1);
    EXPECT_EQ(third->GetHamMessages(periodAllTheTime), 6);
    // What was handed out before the drop stays as it was.
    EXPECT_EQ(first->GetHamMessages(periodAllTheTime), 1);
}

TEST_F(PeriodsTest, DailyJobBetweenReadAndPutLeavesNoStaleRecord) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    SeedDaily("so_sender_emails", se_, "2024-05-08", 1, 0, 1, 0);
    SeedHourly("so_sender_emails", se_, "2024-05-09 10:00:00", 5, 0, 5, 0);
    // The daily job folds yesterday and empties the cache after this load read the daily rows, before its put.
    bool fired = false;
    internal::SetDailyAggregationPutHookForTesting([&] {
        // The parents' daily loads can reach the hook too, so only the first call runs the job;
        // the address is loaded before its parents, which makes that call its own.
        if (std::exchange(fired, true)) return;
        auto st = aggregator::RunDailyAggregation(Ctx());
        SV_EXPECT_OK(st);
    });
    auto before = Loaded(periodAllTheTime);
    // The hook refers to the local flag, so it must be gone before the test returns, and before
    // the loads below.
    internal::SetDailyAggregationPutHookForTesting({});
    ASSERT_TRUE(fired);
    EXPECT_EQ(before->GetHamMessages(periodAllTheTime), 1);  // the daily rows as they were: 05-08 alone
    ASSERT_EQ(Rows("SELECT day FROM so_sender_emails_stat_daily ORDER BY day"),
              (std::vector<std::string>{"2024-05-08", "2024-05-09"}));

    // Had the first load stored the rows it read before the job ran, this one would find them in
    // the cache and read 1. It reads the table again and gets 1 + 5.
    auto after = Loaded(periodAllTheTime);
    EXPECT_EQ(after->GetHamMessages(periodAllTheTime), 6);  // 05-09 folded into a daily row by the job
    EXPECT_EQ(after->GetStat(periodDailyAggregated)->GetSum().HamCountBySenders, 6);
    // That put was kept.
    StatementLog::Instance().Start();
    auto third = Loaded(periodAllTheTime);
    for (const auto& q : StatementLog::Instance().Stop())
        EXPECT_EQ(q.find("so_sender_emails_stat_daily"), std::string::npos) << q;
    EXPECT_EQ(third->GetStat(periodDailyAggregated)->GetSum().HamCountBySenders, 6);
}

TEST_F(PeriodsTest, FailedHourlyReadKeepsTheDailyPart) {
    SetNow(Utc(2024, 5, 10, 14, 35));
    SeedDaily("so_sender_emails", se_, "2024-05-09", 2, 0, 2, 0);
    // Renaming the table makes the hourly query fail after the daily part has been loaded.
    Exec("ALTER TABLE so_sender_emails_stat_hourly RENAME TO hidden_hourly");
    auto so = NewSenderEmail("s@x.com", "x.com", "acme", 1);
    auto st = so->Populate(Ctx(), periodAllTheTime);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to get hourly aggregation for sender_email \"" + se_ +
                                     "\": no such table: so_sender_emails_stat_hourly");
    EXPECT_NE(so->GetStat(periodDailyAggregated), nullptr);
    EXPECT_EQ(so->GetStat(periodAllTheTime), nullptr);
    // The sum still works without the joined period: it falls back on the parts that were loaded,
    // here the daily 2.
    EXPECT_EQ(so->GetHamMessages(periodAllTheTime), 2);

    Exec("ALTER TABLE hidden_hourly RENAME TO so_sender_emails_stat_hourly");
    StatementLog::Instance().Start();
    // A retry on the same object completes the period. The daily part is at hand from the first
    // attempt, so its table must not appear among the statements.
    SV_ASSERT_OK(so->Populate(Ctx(), periodAllTheTime));
    auto statements = StatementLog::Instance().Stop();
    for (const auto& s : statements) EXPECT_EQ(s.find("so_sender_emails_stat_daily"), std::string::npos) << s;
    EXPECT_NE(so->GetStat(periodAllTheTime), nullptr);
}

TEST_F(PeriodsTest, FailedDailyReadIsWrappedAndNotCached) {
    // Only the domain's table is hidden, so the load gets through the address and stops one level
    // up. The error names the kind and id of the object that failed, not of the one Populate was
    // called on.
    Exec("ALTER TABLE so_domains_stat_daily RENAME TO hidden_daily");
    auto so = NewSenderEmail("s@x.com", "x.com", "acme", 1);
    auto st = so->Populate(Ctx(), periodAllTheTime);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to get daily aggregation for domain \"" + dom_ + "\": no such table: so_domains_stat_daily");
    // The address's own period was loaded before its domain failed.
    EXPECT_NE(so->GetStat(periodAllTheTime), nullptr);
    EXPECT_EQ(so->Domain.GetStat(periodDailyAggregated), nullptr);
}

}  // namespace
}  // namespace sv::models::am
