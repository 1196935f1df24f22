#include "models/incoming_stats.h"

#include <ctime>

#include "base/context.h"
#include "base/strings.h"
#include "db/db.h"

namespace sv::models {

namespace {

// Unix seconds of the midnight UTC that starts a "YYYY-MM-DD" date.
base::Result<int64_t> parseDate(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (end == nullptr || *end != '\0' || text.size() != 10) {
        return base::Fail(base::Errorf("parsing time {} as \"2006-01-02\": cannot parse {} as \"2006-01-02\"",
                                       base::Quote(text), base::Quote(text)));
    }
    return static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

void WriteJSON(base::json::ObjectWriter& w, const Entity& e) {
    w.Field("name", e.Name).Field("total", e.Total).Field("ham", e.Ham).Field("spam", e.Spam);
}

void WriteJSON(base::json::ObjectWriter& w, const DailyStats& d) {
    w.Field("date", d.Date)
        .Field("spam", d.RejectCount)
        .Field("ham", d.NoActionCount)
        .Field("accounts", d.Accounts)
        .Field("domains", d.Domains)
        .Field("total", d.Total);
}

std::string DailyStatsSQL(bool withAccount) {
    // Two ranges of the index give every row whose date can be on or after the day D (the column is numeric, so a
    // number sorts below every text and a blob above it):
    // * texts and blobs from D less four days on: date() reads a text of D's shape no later than four days past its
    //   first ten characters (a day past the month's end, hour 24, a zone of -14:59), and 'now' sorts above the
    //   digits; before 2000-01-03 ('HH:MM' is a time on 2000-01-01) or for a year below 0 every text is read;
    // * numbers from D's Julian day on (a second early, for the rounding to milliseconds), up to the first text.
    std::string sql =
        "SELECT date(created_at), account_name, domain_name, SUM(reject), SUM(no_action), "
        "SUM(reject) + SUM(no_action) FROM incoming_statistics "
        "WHERE (created_at >= CASE WHEN date('now', ?1) >= '2000-01-03' THEN date('now', ?1, '-4 days') ELSE '' END "
        "OR (created_at >= CASE WHEN date('now', ?1) >= '0' THEN julianday(date('now', ?1), '-1 second') ELSE 0 END "
        "AND created_at < '')) AND date(created_at) >= date('now', ?1)";
    if (withAccount) sql += " AND account_name = ?2";
    sql += " GROUP BY 1, 2, 3 ORDER BY 1 DESC, 2, 3";
    return sql;
}

namespace {

// The kept sums answer unless a row the collector never writes is there or a day asked for holds 2^31 rows or more
// (see migration 0035); the statement names incoming_statistics so that a database without it fails as before.
constexpr const char* kKeptOnly =
    "NOT EXISTS (SELECT 1 FROM incoming_statistics WHERE 0) "
    "AND NOT EXISTS (SELECT 1 FROM incoming_statistics_unkept WHERE n > 0) "
    "AND NOT EXISTS (SELECT 1 FROM incoming_statistics_days WHERE day >= date('now', ?1) AND n >= 2147483648)";

}  // namespace

std::string DailyStatsKeptSQL(bool groups, bool withAccount) {
    if (!groups) {
        return fmt::format(
            "SELECT day, reject, no_action, reject + no_action FROM incoming_statistics_days "
            "WHERE day >= date('now', ?1) AND {} ORDER BY day DESC",
            kKeptOnly);
    }
    return fmt::format(
        "SELECT day, account_name, domain_name, reject, no_action, reject + no_action FROM incoming_statistics_daily{} "
        "WHERE day >= date('now', ?1){} AND {} ORDER BY day DESC, account_name, domain_name",
        withAccount ? " INDEXED BY incoming_statistics_daily_account_idx" : "",
        withAccount ? " AND account_name = ?2" : "", kKeptOnly);
}

namespace {

// Reads the groups (date, account, domain, spam, ham, total) of `sql`, or with `groups` false the days (date, spam,
// ham, total), into day records. `rowsRead` tells whether any row came.
base::Result<std::vector<DailyStats>> readDays(const std::string& sql, const db::Args& args, bool groups,
                                               bool withDomains, bool withAccounts, bool& rowsRead) {
    const base::Context ctx = base::Context::Background();
    auto rows = db::QuarantineDB().Query(ctx, sql, args);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "query execution error"));

    std::vector<DailyStats> out;
    rowsRead = false;
    while (rows->Next()) {
        rowsRead = true;
        std::string date, accountName, domainName;
        int64_t spam = 0, ham = 0, total = 0;
        auto st = groups ? rows->Current().Scan(date, accountName, domainName, spam, ham, total)
                         : rows->Current().Scan(date, spam, ham, total);
        if (!st) return base::Fail(base::Wrap(st.error(), "row scan error"));
        auto day = parseDate(date);
        if (!day) return base::Fail(base::Wrap(day.error(), "date parsing error"));
        // Groups come newest day first, so a new day is always the last record.
        if (out.empty() || out.back().Date != *day) {
            out.emplace_back();
            out.back().Date = *day;
        }
        DailyStats& d = out.back();
        if (withDomains) d.Domains.push_back(Entity{domainName, total, ham, spam});
        if (withAccounts) d.Accounts.push_back(Entity{accountName, total, ham, spam});
        d.RejectCount += spam;
        d.NoActionCount += ham;
        d.Total += total;
    }
    if (auto st = rows->Err(); !st) {
        // The statement runs at the first step: a failure there is the query's own.
        if (!rowsRead) return base::Fail(base::Wrap(st.error(), "query execution error"));
        return base::Fail(base::Wrap(st.error(), "rows iteration error"));
    }
    return out;
}

}  // namespace

base::Result<std::vector<DailyStats>> GetDailyStatsPlain(int64_t days, bool withDomains, bool withAccounts,
                                                         const std::optional<std::string>& account) {
    const std::string since = fmt::format("-{} days", days);
    db::Args args{since};
    if (account) args.emplace_back(*account);
    bool rowsRead = false;
    return readDays(DailyStatsSQL(account.has_value()), args, true, withDomains, withAccounts, rowsRead);
}

base::Result<std::vector<DailyStats>> GetDailyStats(int64_t days, bool withDomains, bool withAccounts,
                                                    const std::optional<std::string>& account) {
    const std::string since = fmt::format("-{} days", days);
    // The server's totals need no group: the day sums are the sums of the day's groups.
    const bool groups = withDomains || withAccounts || account.has_value();
    db::Args args{since};
    if (account) args.emplace_back(*account);
    bool rowsRead = false;
    auto kept =
        readDays(DailyStatsKeptSQL(groups, account.has_value()), args, groups, withDomains, withAccounts, rowsRead);
    if (!kept || rowsRead) return kept;
    // No row: nothing in the range (the plain statement then finds nothing either, at the cost of the range), or the
    // kept sums may not answer. The plain statement decides in its own snapshot.
    return GetDailyStatsPlain(days, withDomains, withAccounts, account);
}

base::Status CleanIncomingStats() {
    const base::Context ctx = base::Context::Background();
    auto r = db::QuarantineDB().Exec(
        ctx, "DELETE FROM incoming_statistics WHERE created_at < datetime('now', 'start of day', '-30 days')");
    if (!r) return base::Fail(base::Wrap(r.error(), "error clearing old statistics"));
    return base::Ok();
}

}  // namespace sv::models
