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
    // The range takes the index; the rows it passes are those whose date is on or after the day: a text time sorts
    // by its date first, and a number (or a text that does not start with a digit) sorts below '0'.
    std::string sql =
        "SELECT date(created_at), account_name, domain_name, SUM(reject), SUM(no_action), "
        "SUM(reject) + SUM(no_action) FROM incoming_statistics "
        "WHERE (created_at >= date('now', ?) OR created_at < '0') AND date(created_at) >= date('now', ?)";
    if (withAccount) sql += " AND account_name = ?";
    sql += " GROUP BY 1, 2, 3 ORDER BY 1 DESC, 2, 3";
    return sql;
}

base::Result<std::vector<DailyStats>> GetDailyStats(int64_t days, bool withDomains, bool withAccounts,
                                                    const std::optional<std::string>& account) {
    const std::string since = fmt::format("-{} days", days);
    db::Args args{since, since};
    if (account) args.emplace_back(*account);
    const std::string sql = DailyStatsSQL(account.has_value());

    const base::Context ctx = base::Context::Background();
    auto rows = db::QuarantineDB().Query(ctx, sql, args);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "query execution error"));

    std::vector<DailyStats> out;
    bool any = false;
    while (rows->Next()) {
        any = true;
        std::string date, accountName, domainName;
        int64_t spam = 0, ham = 0, total = 0;
        if (auto st = rows->Current().Scan(date, accountName, domainName, spam, ham, total); !st) {
            return base::Fail(base::Wrap(st.error(), "row scan error"));
        }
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
        if (!any) return base::Fail(base::Wrap(st.error(), "query execution error"));
        return base::Fail(base::Wrap(st.error(), "rows iteration error"));
    }
    return out;
}

base::Status CleanIncomingStats() {
    const base::Context ctx = base::Context::Background();
    auto r = db::QuarantineDB().Exec(
        ctx, "DELETE FROM incoming_statistics WHERE created_at < datetime('now', 'start of day', '-30 days')");
    if (!r) return base::Fail(base::Wrap(r.error(), "error clearing old statistics"));
    return base::Ok();
}

}  // namespace sv::models
