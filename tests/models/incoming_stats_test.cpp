// Daily incoming statistics: the rows per UTC day, newest first, one entry per (account, domain) group, and the
// 30-day retention; the kept sums against the plain statement over random rows, odd values and every writer.
#include "models/incoming_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "base/json/writer.h"
#include "db/kept_tables.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Count;
using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

// The tests write rows with Put and work out the expected days with Midnight, so both sides take
// "now" from SQLite's clock, in UTC.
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
        // The modifiers go into the statement's text because one placeholder can't stand for
        // several function arguments. The caller brings the quotes: "'start of day', '-1 second'"
        // becomes datetime('now', 'start of day', '-1 second').
        Exec(
            "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) "
            "VALUES (?, ?, ?, ?, datetime('now', " +
                when + "))",
            {account, domain, reject, noAction});
    }
    // date() drops the time of day before unixepoch() counts, so the result is a multiple of
    // 86400, the same form as the Date of a DailyStats.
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

// The two rows of u1 and a.com add up to one group of 2 rejects and 3 others. The row of u1 and
// b.com stays a second entry under the same name u1, because the domain is part of the group even
// when only accounts are listed.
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
    // The cut goes by date, not by hours: midnight seven days back is still inside, whatever the
    // time is now, and 23:00 on the day before it is outside.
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
    // Days without rows get no entry, so a range of eight dates yields three here.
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
    // The prefix tells how far the call got: group a sorts first and is read, so the overflow in
    // group u arrives during the iteration. When the very first group overflows, the error is a
    // query execution error instead.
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
    // The limit is midnight at the start of the thirtieth day back. A row at that very second
    // stays and a row one second earlier goes, so a row can be kept for almost 31 times 24 hours.
    Put("keep", "d", 1, 1, "'start of day', '-30 days', '+1 second'");
    Put("keep-midnight", "d", 1, 1, "'start of day', '-30 days'");
    Put("keep-today", "d", 1, 1);
    Put("drop", "d", 1, 1, "'start of day', '-31 days', '+12 hours'");
    Put("drop-late", "d", 1, 1, "'start of day', '-30 days', '-1 second'");
    SV_ASSERT_OK(CleanIncomingStats());
    EXPECT_EQ(Rows("SELECT account_name FROM incoming_statistics ORDER BY account_name"),
              (Strings{"keep", "keep-midnight", "keep-today"}));
}

// The answer of a call as text: the JSON of the list, or the error.
std::string Answer(const base::Result<std::vector<DailyStats>>& r) {
    // Folding list and error into one string lets two calls be compared at once, failures
    // included. The prefix can't be mistaken for a list, which begins with a bracket.
    if (!r) return "error: " + r.error().Text();
    return base::json::Marshal(*r).value();
}

// The kept tables against the rows' own aggregate (the collector's kind of rows) and the count of the others.
void ExpectKeptSumsExact() {
    // For each table, kept reads the stored rows and recount works them out anew. The two row
    // lists are compared in order, so the statements must agree in their order as well as in their
    // values.
    for (const db::kept::Table* t :
         {&db::kept::Of("incoming_statistics_daily"), &db::kept::Of("incoming_statistics_days"),
          &db::kept::Of("incoming_statistics_unkept")}) {
        EXPECT_EQ(Rows(t->kept), Rows(t->recount)) << t->name;
    }
}

// The statement of the groups as written, with no range to take an index: what the plain one must select.
std::string GroupsAsWritten(bool withAccount) {
    // ?1 takes a modifier such as "-7 days". ?2 is there only with an account, so the caller must
    // pass as many arguments as withAccount says. A NULL date fails the comparison, so rows with
    // an unreadable created_at drop out.
    return std::string(
               "SELECT date(created_at), account_name, domain_name, SUM(reject), SUM(no_action), "
               "SUM(reject) + SUM(no_action) FROM incoming_statistics WHERE date(created_at) >= date('now', ?1)") +
           (withAccount ? " AND account_name = ?2" : "") + " GROUP BY 1, 2, 3 ORDER BY 1 DESC, 2, 3";
}

// The rows of a statement, or its error.
Strings RowsOrError(const std::string& sql, const db::Args& args) {
    Strings out;
    auto st = db::QuarantineDB().ForEach(testing::Ctx(), sql, args, [&](const db::Row& row) -> base::Status {
        std::string line;
        for (int i = 0; i < row.ColumnCount(); ++i) line += (i > 0 ? "|" : "") + row.NullText(i).value_or("NULL");
        out.push_back(std::move(line));
        return base::Ok();
    });
    // Rows read before a failure stay in the list and the error comes last, so a comparison also
    // shows at which row each statement failed.
    if (!st) out.push_back("error: " + st.error().Text());
    return out;
}

// Every flag combination, for the server and two accounts, over a few day ranges (up to ones that reach 'HH:MM'
// texts, read as 2000-01-01, and years below 0): kept and plain agree, and the plain statement's groups are those
// of the statement as written.
int ExpectSameAnswers() {
    int kept = 0;
    for (const int64_t days : {-1, 0, 1, 7, 30, 45, 10000, 800000}) {
        for (const std::optional<std::string>& account : {std::optional<std::string>{}, {"u1"}, {"nobody"}}) {
            {
                SCOPED_TRACE(fmt::format("groups of days {} account {}", days, account.value_or("-")));
                // A count of -1 makes the text "--1 days", which SQLite can't read as a modifier:
                // date() gives NULL and no row passes the comparison.
                db::Args args{fmt::format("-{} days", days)};
                if (account) args.emplace_back(*account);
                EXPECT_EQ(RowsOrError(DailyStatsSQL(account.has_value()), args),
                          RowsOrError(GroupsAsWritten(account.has_value()), args));
            }
            for (const bool withDomains : {false, true}) {
                for (const bool withAccounts : {false, true}) {
                    SCOPED_TRACE(fmt::format("days {} account {} domains {} accounts {}", days, account.value_or("-"),
                                             withDomains, withAccounts));
                    const std::string got = Answer(GetDailyStats(days, withDomains, withAccounts, account));
                    EXPECT_EQ(got, Answer(GetDailyStatsPlain(days, withDomains, withAccounts, account)));
                    // rfind with start 0 can match only at the front, so it means "begins with
                    // error". What is counted are answers that hold at least one day, so that
                    // agreement between empty lists or errors isn't taken for coverage.
                    if (got != "[]" && got.rfind("error", 0) != 0) ++kept;
                }
            }
        }
    }
    return kept;
}

TEST_F(IncomingStats, KeptSumsAnswerAsThePlainStatementForEveryWriter) {
    // The fixed seed repeats the draws of pick, but not the whole run: SQLite's random() and clock
    // differ, and the compiler may choose the order in which arguments that call pick are
    // evaluated.
    std::mt19937 rng(35);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Mostly the collector's rows over 40 days; now and then a value it never writes.
    const std::vector<std::string> oddTimes = {"NULL",
                                               "12345",
                                               "2461000.5",
                                               "'garbage'",
                                               "'now'",
                                               "'NOW'",
                                               "datetime('now', '-1 day') || 'Z'",
                                               "replace(datetime('now'), ' ', 'T')",
                                               "' ' || datetime('now')",
                                               "date('now')",
                                               "date('now', '+1 day') || ' 25:00:00'",
                                               "strftime('%Y-%m', 'now') || '-31 10:00:00'",
                                               "datetime('now', '-2 days', '+0.5 seconds', 'subsec')",
                                               "CAST(datetime('now') AS BLOB)",
                                               "julianday('now')",
                                               "julianday('now', '-3 days')",
                                               "CAST(julianday('now') AS INTEGER)",
                                               "julianday('now', 'start of day')",
                                               "julianday('now', 'start of day') - 0.000000001",
                                               "julianday('now', 'start of day', '-1 second')",
                                               "datetime('now', 'start of day', '-1 second') || '-05:00'",
                                               "date('now', '-1 day') || ' 24:00:00'",
                                               "'12:00'",
                                               "'-0100-01-01'"};
    // The first two lie one step outside the 32-bit range and the next two are the ends of the
    // 64-bit range; then come a fraction, a text and a blob.
    const std::vector<std::string> oddCounts = {
        "2147483648", "-2147483649", "9223372036854775807", "-9223372036854775808", "1.5", "'abc'", "x'01'"};
    // One time in twelve is odd. The rest spread over 40 days, past the 30 that cleaning keeps, so
    // that the cleaner finds rows to delete.
    auto time = [&] {
        if (pick(12) == 0) return oddTimes[static_cast<size_t>(pick(static_cast<int>(oddTimes.size())))];
        return fmt::format("datetime('now', '-{} seconds')", pick(40 * 86400));
    };
    auto count = [&] {
        if (pick(25) == 0) return oddCounts[static_cast<size_t>(pick(static_cast<int>(oddCounts.size())))];
        return std::to_string(pick(60) - 5);
    };
    auto name = [&](const char* prefix) {
        if (pick(40) == 0) return std::string(pick(2) == 0 ? "7" : "x'75'");
        return fmt::format("'{}{}'", prefix, pick(3) + 1);
    };
    // About a third of the rows pick an id from 0 to 39, so that ids clash and the conflict
    // clauses have work to do. NULL ids don't clash with one another.
    auto id = [&] { return pick(3) == 0 ? std::to_string(pick(40)) : std::string("NULL"); };
    auto row = [&] {
        return fmt::format("({}, {}, {}, {}, {}, {})", id(), name("u"), name("d"), count(), count(), time());
    };
    const std::string cols = "(id, account_name, domain_name, reject, no_action, created_at)";
    // On a clash of keys REPLACE deletes the old row, IGNORE skips the new one, FAIL stops but
    // keeps the rows already written, and the plain form undoes the whole statement. The kept sums
    // have to follow each outcome.
    const char* inserts[] = {"INSERT", "INSERT OR REPLACE", "REPLACE", "INSERT OR IGNORE", "INSERT OR FAIL"};
    const char* updates[] = {"UPDATE", "UPDATE OR REPLACE", "UPDATE OR IGNORE"};

    testing::Operator op(Root() + "/quarantine.db");
    int keptAnswers = 0;
    for (int step = 0; step < 160; ++step) {
        SCOPED_TRACE(step);
        // The collector's reading through the service's own connection.
        std::string reading;
        for (int i = 0, n = 1 + pick(4); i < n; ++i) {
            reading +=
                fmt::format("{}('{}', 'd{}', {}, {}, datetime('now', '-{} seconds'))", i ? ", " : "",
                            "u" + std::to_string(pick(3) + 1), pick(3) + 1, pick(20), pick(200), pick(40 * 86400));
        }
        Exec("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) VALUES " +
             reading);
        // An operator's change.
        op.Exec(pick(2) ? "PRAGMA recursive_triggers = ON" : "PRAGMA recursive_triggers = OFF");
        switch (pick(8)) {
            case 0:
            case 1:
                op.Exec(
                    fmt::format("{} INTO incoming_statistics {} VALUES {}, {}", inserts[pick(5)], cols, row(), row()));
                break;
            case 2:
                // substr(1) cuts the opening bracket off the column list and off the row, so that
                // a rowid can go in front of both, as in "(rowid, id, ..." with "(17, NULL, ...".
                // The number runs from 1 to five above the row count and can name a row that
                // exists.
                op.Exec(fmt::format("{} INTO incoming_statistics (rowid, {} VALUES ({}, {}", inserts[pick(5)],
                                    cols.substr(1), 1 + pick(static_cast<int>(Count("incoming_statistics")) + 5),
                                    row().substr(1)));
                break;
            case 3: {
                const char* column[] = {"id", "rowid", "reject", "no_action", "created_at", "account_name"};
                const int c = pick(6);
                // The value must suit the column that c picked: 1 is the rowid, 2 and 3 are the
                // two counts, 5 is the account name. Up to three rows get the same value, so an id
                // or rowid can clash within one UPDATE.
                const std::string value = c == 0   ? std::to_string(pick(40))
                                          : c == 1 ? std::to_string(1 + pick(300))
                                          : c < 4  ? count()
                                          : c == 4 ? time()
                                                   : name("u");
                op.Exec(
                    fmt::format("{} incoming_statistics SET {} = {} WHERE rowid IN (SELECT rowid FROM "
                                "incoming_statistics ORDER BY random() LIMIT {})",
                                updates[pick(3)], column[c], value, 1 + pick(3)));
                break;
            }
            case 4:
                op.Exec(
                    fmt::format("DELETE FROM incoming_statistics WHERE rowid IN (SELECT rowid FROM "
                                "incoming_statistics ORDER BY random() LIMIT {})",
                                1 + pick(4)));
                break;
            case 5:
                // When the id exists, the old row gets one more reject and takes over the new
                // row's time. One statement can thus move a row, and its counts, from one day to
                // another.
                op.Exec(
                    fmt::format("INSERT INTO incoming_statistics {} VALUES {} ON CONFLICT (id) DO UPDATE SET "
                                "reject = reject + 1, created_at = excluded.created_at",
                                cols, row()));
                break;
            case 6:
                // The odd rows go again, so that the kept sums answer most of the time.
                op.Exec(
                    "DELETE FROM incoming_statistics WHERE typeof(created_at) <> 'text' OR created_at NOT GLOB "
                    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' OR "
                    "typeof(reject) <> 'integer' OR typeof(no_action) <> 'integer' OR abs(reject) > 100 OR "
                    "abs(no_action) > 100 OR typeof(account_name) <> 'text' OR typeof(domain_name) <> 'text' OR "
                    "date(created_at) IS NOT substr(created_at, 1, 10)");
                break;
            default:
                SV_ASSERT_OK(CleanIncomingStats());
                break;
        }
        ExpectKeptSumsExact();
        if (step % 4 == 0) {
            // SUM over no rows is NULL, hence the COALESCE. Zero means that no row of another kind
            // is about; only then do the answers count as given by the kept sums.
            const bool keptOnly = Rows("SELECT COALESCE(SUM(n), 0) FROM incoming_statistics_unkept") == Strings{"0"};
            const int answers = ExpectSameAnswers();
            // One check adds at most 64: 8 day ranges, 2 account choices that can have rows and 4
            // flag pairs. Passing the 200 asked for at the end therefore takes at least four
            // checks without an odd row.
            if (keptOnly) keptAnswers += answers;
        }
        // Each step builds on the rows left by earlier ones, so after a first failure the later
        // reports would mostly repeat it.
        if (HasFailure()) return;
    }
    // The kept sums did answer, not only the plain statement.
    EXPECT_GT(keptAnswers, 200);
}

TEST_F(IncomingStats, RowsTheCollectorNeverWritesAnswerAsThePlainStatement) {
    // Each value beside ordinary rows of today, yesterday and last week; then gone again.
    const std::vector<std::string> cases = {
        "('u1', 'd1', 1, 1, NULL)",
        "('u1', 'd1', 1, 1, 2461000.5)",
        "('u1', 'd1', 1, 1, 'garbage')",
        "('u1', 'd1', 1, 1, 'now')",
        "('u1', 'd1', 1, 1, replace(datetime('now'), ' ', 'T'))",
        "('u1', 'd1', 1, 1, datetime('now', 'start of day', '-1 second') || '-05:00')",
        "('u1', 'd1', 1, 1, ' ' || datetime('now'))",
        "('u1', 'd1', 1, 1, date('now'))",
        "('u1', 'd1', '1.5', 1, datetime('now'))",
        "('u1', 'd1', 'abc', 1, datetime('now'))",
        "('u1', 'd1', 9223372036854775807, 1, datetime('now'))",
        "('u1', 'd1', 2147483648, 1, datetime('now'))",
        "(7, 'd1', 1, 1, datetime('now'))",
        "('u1', x'6431', 1, 1, datetime('now'))",
        // Every type created_at can hold, each read by date() as a day asked for.
        "('u1', 'd1', 1, 1, julianday('now'))",
        "('u1', 'd1', 1, 1, CAST(julianday('now') AS INTEGER))",
        "('u1', 'd1', 1, 1, julianday('now', 'start of day', '-7 days') - 0.000000001)",
        "('u1', 'd1', 1, 1, datetime('now', 'start of day', '-1 second') || '-14:59')",
        "('u1', 'd1', 1, 1, date('now', 'start of month', '-1 day') || ' 24:59:59')",
        "('u1', 'd1', 1, 1, '12:00')",
        "('u1', 'd1', 1, 1, CAST(datetime('now') AS BLOB))",
        "('u1', 'd1', 1, 1, CAST(julianday('now') AS BLOB))",
    };
    Put("u1", "d1", 2, 3);
    Put("u1", "d2", 1, 1, "'-1 day'");
    Put("u2", "d1", 5, 0, "'-6 days'");
    Put("u1", "d1", INT32_MAX, INT32_MAX, "'-2 days'");
    // Together with the row before it the group sums to -1 rejects and 2147483647 others, a total
    // of 2147483646: single values touch both ends of the 32-bit range but don't pass them.
    Put("u1", "d1", INT32_MIN, 0, "'-2 days'");
    // These are the answers of GetDailyStats before the first odd row, one line per flag pair.
    // Each round must come back to them once its row is deleted.
    const std::string plainAnswers = [] {
        std::string all;
        for (const bool d : {false, true}) {
            for (const bool a : {false, true}) all += Answer(GetDailyStats(7, d, a, std::nullopt)) + "\n";
        }
        return all;
    }();
    EXPECT_GT(ExpectSameAnswers(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        Exec("INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) VALUES " + c);
        // Agreement includes failures: the row with 9223372036854775807 rejects joins today's
        // group of u1 and d1, which already has 2, the sum overflows, and both calls must give the
        // same error text.
        ExpectSameAnswers();
        // The insert names no rowid, so SQLite gave the new row one above the largest, and
        // MAX(rowid) finds just that row.
        Exec("DELETE FROM incoming_statistics WHERE rowid = (SELECT MAX(rowid) FROM incoming_statistics)");
        ExpectKeptSumsExact();
        std::string all;
        for (const bool d : {false, true}) {
            for (const bool a : {false, true}) all += Answer(GetDailyStats(7, d, a, std::nullopt)) + "\n";
        }
        EXPECT_EQ(all, plainAnswers);
    }
}

TEST_F(IncomingStats, SumsPastSixtyFourBitsNeverFailTheWriter) {
    // The collector's writes and the cleaner succeed; the read fails as the plain statement does.
    for (int i = 0; i < 3; ++i) Put("u1", "d1", INT64_MAX, 1);
    // This row is outside the seven days read but old enough for the cleaner, which then has to
    // delete while another group's sum is past 64 bits.
    Put("u1", "d1", 1, 1, "'-40 days'");
    auto days = GetDailyStats(7, false, false, std::nullopt);
    ASSERT_FALSE(days.has_value());
    EXPECT_EQ(days.error().Text(), "query execution error: integer overflow");
    EXPECT_EQ(Answer(days), Answer(GetDailyStatsPlain(7, false, false, std::nullopt)));
    SV_EXPECT_OK(CleanIncomingStats());
    Exec("DELETE FROM incoming_statistics WHERE reject = 9223372036854775807");
    Put("u1", "d1", 1, 2);
    // Once the huge rows are gone the kept sums must be exact again, so an overflow mustn't leave
    // a lasting mark in the tables.
    ExpectKeptSumsExact();
    days = GetDailyStats(7, false, false, std::nullopt);
    SV_ASSERT_OK(days);
    ASSERT_EQ(days->size(), 1u);
    EXPECT_EQ(days->front().Total, 3);
}

}  // namespace
}  // namespace sv::models
