// Daily incoming statistics: the rows per UTC day, newest first, one entry per (account, domain) group, and the
// 30-day retention.
#include "models/incoming_stats.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

class IncomingStats : public testing::ModelsDB {
protected:
    // A row created at the SQLite time `when` (modifiers of 'now').
    static void Put(const std::string& account, const std::string& domain, int64_t reject, int64_t noAction,
                    const std::string& when = "") {
        if (when.empty()) {
            Exec("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES (?, ?, ?, ?)",
                 {account, domain, reject, noAction});
            return;
        }
        Exec(
            "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) "
            "VALUES (?, ?, ?, ?, datetime('now', " +
                when + "))",
            {account, domain, reject, noAction});
    }
    static int64_t Midnight(const std::string& modifiers) {
        int64_t t = 0;
        auto st = db::QuarantineDB().Get(testing::Ctx(), "SELECT unixepoch(date('now', " + modifiers + "))", {}, t);
        SV_EXPECT_OK(st);
        return t;
    }
};

TEST_F(IncomingStats, NoRowsIsAnEmptyList) {
    auto days = GetDailyStats(7, true, true, std::nullopt);
    SV_ASSERT_OK(days);
    EXPECT_TRUE(days->empty());
    EXPECT_EQ(base::json::Marshal(*days).value(), "[]");
}

TEST_F(IncomingStats, GroupsAreNeverMergedByName) {
    Put("u1", "a.com", 2, 3);
    Put("u1", "b.com", 1, 1);
    Put("u1", "a.com", 0, 0);
    Put("u0", "z.com", 4, 0);

    auto days = GetDailyStats(0, false, true, std::nullopt);
    SV_ASSERT_OK(days);
    ASSERT_EQ(days->size(), 1u);
    const DailyStats& d = days->front();
    EXPECT_EQ(d.Date, Midnight("'start of day'"));
    EXPECT_EQ(d.Date % 86400, 0);
    EXPECT_EQ(d.RejectCount, 7);
    EXPECT_EQ(d.NoActionCount, 4);
    EXPECT_EQ(d.Total, 11);
    EXPECT_TRUE(d.Domains.empty());
    // Account, then domain, in byte order.
    EXPECT_EQ(d.Accounts, (std::vector<Entity>{{"u0", 4, 0, 4}, {"u1", 5, 3, 2}, {"u1", 2, 1, 1}}));
    EXPECT_EQ(base::json::Marshal(d).value(),
              R"({"date":)" + std::to_string(d.Date) +
                  R"(,"spam":7,"ham":4,"accounts":[{"name":"u0","total":4,"ham":0,"spam":4},)"
                  R"({"name":"u1","total":5,"ham":3,"spam":2},{"name":"u1","total":2,"ham":1,"spam":1}],)"
                  R"("domains":[],"total":11})");

    auto domains = GetDailyStats(0, true, false, "u1");
    SV_ASSERT_OK(domains);
    ASSERT_EQ(domains->size(), 1u);
    EXPECT_EQ(domains->front().Domains, (std::vector<Entity>{{"a.com", 5, 3, 2}, {"b.com", 2, 1, 1}}));
    EXPECT_TRUE(domains->front().Accounts.empty());
    EXPECT_EQ(domains->front().Total, 7);

    auto neither = GetDailyStats(0, false, false, std::nullopt);
    SV_ASSERT_OK(neither);
    EXPECT_TRUE(neither->front().Accounts.empty() && neither->front().Domains.empty());
    EXPECT_EQ(neither->front().Total, 11);
}

TEST_F(IncomingStats, DaysCountBackFromTodayNewestFirst) {
    Put("u1", "a.com", 1, 0, "'start of day', '-1 second'");  // yesterday 23:59:59
    Put("u1", "a.com", 0, 1, "'start of day'");               // today 00:00:00
    Put("u1", "a.com", 5, 5, "'start of day', '-7 days'");
    Put("u1", "a.com", 9, 9, "'start of day', '-8 days', '+23 hours'");
    Put("u2", "b.com", 3, 3, "'start of day', '-1 day'");

    auto today = GetDailyStats(0, false, false, std::nullopt);
    SV_ASSERT_OK(today);
    ASSERT_EQ(today->size(), 1u);
    EXPECT_EQ(today->front().NoActionCount, 1);
    EXPECT_EQ(today->front().RejectCount, 0);

    auto week = GetDailyStats(7, false, true, std::nullopt);
    SV_ASSERT_OK(week);
    std::vector<int64_t> dates;
    for (const auto& d : *week) dates.push_back(d.Date);
    EXPECT_EQ(dates, (std::vector<int64_t>{Midnight("'start of day'"), Midnight("'start of day', '-1 day'"),
                                           Midnight("'start of day', '-7 days'")}));
    EXPECT_EQ((*week)[1].Accounts, (std::vector<Entity>{{"u1", 1, 0, 1}, {"u2", 6, 3, 3}}));

    auto one = GetDailyStats(7, false, false, "u2");
    SV_ASSERT_OK(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().Total, 6);

    // A day count below zero asks for nothing that can match.
    auto negative = GetDailyStats(-3, false, false, std::nullopt);
    SV_ASSERT_OK(negative);
}

TEST_F(IncomingStats, FailuresEndTheCall) {
    // A sum beyond 64 bits fails while the groups are read, after the first.
    Put("a", "d", 1, 1);
    Put("u", "d", INT64_MAX, 1);
    Put("u", "d", 1, 1);
    auto days = GetDailyStats(0, false, false, std::nullopt);
    ASSERT_FALSE(days.has_value());
    EXPECT_EQ(days.error().Text(), "rows iteration error: integer overflow");

    Exec("DROP TABLE incoming_statistics");
    days = GetDailyStats(7, false, false, std::nullopt);
    ASSERT_FALSE(days.has_value());
    EXPECT_EQ(days.error().Text(), "query execution error: no such table: incoming_statistics");
    auto st = CleanIncomingStats();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "error clearing old statistics: no such table: incoming_statistics");
}

TEST_F(IncomingStats, CleanKeepsEveryRowOfTheDayThirtyDaysBack) {
    Put("keep", "d", 1, 1, "'start of day', '-30 days', '+1 second'");
    Put("keep-midnight", "d", 1, 1, "'start of day', '-30 days'");
    Put("keep-today", "d", 1, 1);
    Put("drop", "d", 1, 1, "'start of day', '-31 days', '+12 hours'");
    Put("drop-late", "d", 1, 1, "'start of day', '-30 days', '-1 second'");
    SV_ASSERT_OK(CleanIncomingStats());
    EXPECT_EQ(Rows("SELECT account_name FROM incoming_statistics ORDER BY account_name"),
              (Strings{"keep", "keep-midnight", "keep-today"}));
}

}  // namespace
}  // namespace sv::models
