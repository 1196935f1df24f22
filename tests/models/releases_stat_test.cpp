// Hourly release counts, their clean-up, and the accounts the cleaner trims. Times come from the database's clock.
#include "models/releases_stat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "models/errors.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Count;
using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

// Rows go in by plain SQL here because Insert can only record the present moment, while these
// tests need releases of a chosen age.
class Releases : public testing::ModelsDB {
protected:
    // A releasesLimit of -1 stands for the default, which the first test reads back as 5; any
    // other value used here, 0 included, comes back as it is.
    static void Account(const std::string& name, int64_t releasesLimit) {
        Exec("INSERT INTO al (account_name, limit_bytes, used_bytes_out, releases_limit) VALUES (?, -1, 0, ?)",
             {name, releasesLimit});
    }
    // A release `age` seconds before the database's now.
    static void ReleasedAgo(const std::string& name, int64_t age) {
        // The age is taken off the database's clock inside the statement, so the test process's
        // clock plays no part. Time passing between this insert and a later query can only make
        // the row older.
        Exec("INSERT INTO releases_stats (account_name, release_time) VALUES (?, strftime('%s', 'now') - ?)",
             {name, age});
    }
};

TEST_F(Releases, CountsTheLastHourStrictlyWithTheDefaultLimit) {
    Account("u1", -1);
    Account("u2", 3);
    // The five rows aged 100 seconds are the only ones of u1 that count. The row aged 3600 sits on
    // the boundary and stays out, and a slow run only moves it further out.
    for (int i = 0; i < 5; ++i) ReleasedAgo("u1", 100);
    ReleasedAgo("u1", 3600);  // not later than an hour ago
    ReleasedAgo("u1", 7200);
    ReleasedAgo("u2", 10);

    auto stat = GetReleasesStatForAccount("u1");
    SV_ASSERT_OK(stat);
    EXPECT_EQ(stat->AccountName, "u1");
    EXPECT_EQ(stat->Count, 5);
    EXPECT_EQ(stat->HourlyLimit, 5);

    stat = GetReleasesStatForAccount("u2");
    SV_ASSERT_OK(stat);
    EXPECT_EQ(stat->Count, 1);
    EXPECT_EQ(stat->HourlyLimit, 3);

    // A limit of 0 is a real limit and is not replaced by the default. Having no release rows
    // gives a count of 0, not an error.
    Account("none", 0);
    stat = GetReleasesStatForAccount("none");
    SV_ASSERT_OK(stat);
    EXPECT_EQ(stat->Count, 0);
    EXPECT_EQ(stat->HourlyLimit, 0);
}

TEST_F(Releases, AccountWithoutRowFails) {
    // The release exists but its account does not, and the account row is what the lookup needs.
    // The error gains a prefix yet still matches ErrNoRows through Is.
    ReleasedAgo("ghost", 10);
    auto stat = GetReleasesStatForAccount("ghost");
    ASSERT_FALSE(stat.has_value());
    EXPECT_EQ(stat.error().Text(), "failed to get releases stats: sql: no rows in result set");
    EXPECT_TRUE(base::Is(stat.error(), base::ErrNoRows()));
}

TEST_F(Releases, InsertRecordsNowAndNeedsNoAccountRow) {
    // Count and HourlyLimit are ignored on insert: 99 still adds a single row, which the count of
    // 1 below confirms.
    SV_ASSERT_OK((ReleasesStat{.AccountName = "ghost", .Count = 99, .HourlyLimit = 99}).Insert());
    // The time must be stored as an integer, not as the text strftime yields. The five-second
    // margin allows for a slow run.
    EXPECT_EQ(Rows("SELECT account_name, typeof(release_time), abs(release_time - strftime('%s', 'now')) < 5 FROM "
                   "releases_stats"),
              Strings{"ghost|integer|1"});
    Account("ghost", -1);
    EXPECT_EQ(GetReleasesStatForAccount("ghost")->Count, 1);

    db::Close();
    auto st = ReleasesStat{.AccountName = "x"}.Insert();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "sql: database is closed");
}

TEST_F(Releases, CleanRemovesOnlyRowsOlderThanAnHour) {
    Account("u1", -1);
    ReleasedAgo("u1", 3601);
    ReleasedAgo("u1", 3599);
    ReleasedAgo("u1", 10);
    // Rows outlive their account until the clean-up: nothing cascades.
    ReleasedAgo("gone", 5000);
    ReleasedAgo("gone", 20);
    SV_ASSERT_OK(CleanExpiredReleasesStatsRecords(testing::Ctx()));
    // The age is reduced to a yes or no so that a passing second cannot change the output: the row
    // inserted at 3599 prints 1, those at 10 and 20 print 0.
    EXPECT_EQ(Rows("SELECT account_name, strftime('%s', 'now') - release_time >= 3599 FROM releases_stats ORDER BY "
                   "rowid"),
              (Strings{"u1|1", "u1|0", "gone|0"}));

    Exec("DELETE FROM al");
    EXPECT_EQ(Count("releases_stats"), 3);

    // A context cancelled before the call makes the clean-up report ErrCanceled.
    auto [ctx, cancel] = base::WithCancel(testing::Ctx());
    cancel();
    auto st = CleanExpiredReleasesStatsRecords(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

class Candidates : public testing::ModelsDB {
protected:
    static void Account(const std::string& name, int64_t limit, int64_t usedOut, int64_t usedIn) {
        Exec("INSERT INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in) VALUES (?, ?, ?, ?)",
             {name, limit, usedOut, usedIn});
    }
    static Strings Found(EmailDirection d, double factor) {
        // The order of the result is not part of what is checked, so the lines are sorted. A
        // failed call is reported and then reads as an empty list, so the error is never
        // dereferenced.
        auto found = AccountsToClean(d, factor);
        SV_EXPECT_OK(found);
        Strings out;
        for (const auto& a : found.value_or(std::vector<models::Account>{})) {
            out.push_back(fmt::format("{}|{}|{}|{}", a.Name, a.LimitBytes, a.UsedBytesOut, a.UsedBytesIn));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Candidates, UsageAtLeastTheShareOfTheEffectiveQuota) {
    // With a factor of 0.9 the threshold is 1000 * 0.9 = 900: 900 used bytes qualify and 899 do
    // not.
    Account("at", 1000, 900, 0);
    Account("below", 1000, 899, 5000);
    Account("default", -1, 100, 0);
    Account("in", 100, 0, 95);
    // The account with limit -1 now has a quota of 110, so its threshold is 99 and its 100 bytes
    // qualify. The result carries 110, not -1.
    Exec("UPDATE account_default_settings SET int_value = 110 WHERE setting = 'limit_bytes'");

    EXPECT_EQ(Found(EmailDirection::Out, 0.9), (Strings{"at|1000|900|0", "default|110|100|0"}));
    // Only the usage of the requested direction is filled in: the 899 outgoing bytes of "below"
    // come back as 0.
    EXPECT_EQ(Found(EmailDirection::In, 0.9), (Strings{"below|1000|0|5000", "in|100|0|95"}));
    // The factor is rounded to six decimals before it is compared.
    EXPECT_EQ(Found(EmailDirection::Out, 0.9000004), (Strings{"at|1000|900|0", "default|110|100|0"}));
    // Here 1000 * 0.900001 = 900.001 exceeds 900, so "at" drops out, while 110 * 0.900001 is about
    // 99.0001 and "default" stays.
    EXPECT_EQ(Found(EmailDirection::Out, 0.900001), Strings{"default|110|100|0"});

    // Without a default row, an account that takes the default has no quota and is never selected.
    Exec("DELETE FROM account_default_settings WHERE setting = 'limit_bytes'");
    // A factor of 0 makes the threshold 0, so even "in" with no outgoing bytes is selected.
    EXPECT_EQ(Found(EmailDirection::Out, 0.0), (Strings{"at|1000|900|0", "below|1000|899|0", "in|100|0|0"}));
}

TEST_F(Candidates, DirectionMustBeOutOrIn) {
    for (int64_t d : {0, 3, -1}) {
        auto found = AccountsToClean(static_cast<EmailDirection>(d), 0.9);
        ASSERT_FALSE(found.has_value());
        EXPECT_TRUE(base::Is(found.error(), ErrInvalidEmailDirection()));
        EXPECT_EQ(found.error().Text(), "invalid email direction");
    }
}

TEST_F(Candidates, BadRowsFail) {
    Account("a", 10, 10, 0);
    Exec("UPDATE al SET used_bytes_out = '10x'");  // text that the comparison passes but no integer reads
    // One unreadable row fails the whole call; it is not skipped.
    auto found = AccountsToClean(EmailDirection::Out, 0.5);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Text(),
              "select failed, errors: scan failed: sql: Scan error on column index 2, name \"used\": converting "
              "driver.Value type string (\"10x\") to a int64: invalid syntax");
}

}  // namespace
}  // namespace sv::models
