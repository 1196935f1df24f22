#include "models/am/aggregator/aggregator.h"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "db/db.h"
#include "log/log.h"
#include "models/am/aggregation_cache.h"
#include "models/am/clock.h"

namespace sv::models::am::aggregator {

namespace {

struct TablePair {
    const char* from;
    const char* to;
};

// Table names reach SQL only from these fixed lists.
constexpr TablePair kObjectToHourlyTables[] = {
    {"so_accounts", "so_accounts_stat_hourly"},
    {"so_domains", "so_domains_stat_hourly"},
    {"so_sender_emails", "so_sender_emails_stat_hourly"},
    {"so_scripts", "so_scripts_stat_hourly"},
};
constexpr TablePair kHourlyToDailyTables[] = {
    {"so_accounts_stat_hourly", "so_accounts_stat_daily"},
    {"so_domains_stat_hourly", "so_domains_stat_daily"},
    {"so_sender_emails_stat_hourly", "so_sender_emails_stat_daily"},
    {"so_scripts_stat_hourly", "so_scripts_stat_daily"},
};

struct TableRecordTTLCfg {
    const char* tableName;
    int64_t ttlSec;
};
constexpr TableRecordTTLCfg kRetention[] = {{"so_stats", 97200}, {"so_rate_limited", 3600}};

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

int64_t floorTo(int64_t t, int64_t unit) { return t - (((t % unit) + unit) % unit); }

class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ~ScopeExit() { fn_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> fn_;
};

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ';';
        out += p;
    }
    return out;
}

}  // namespace

base::Status RunHourlyAggregation(const base::Context& ctx) { return foldHourly(ctx, -1); }

base::Status foldHourly(const base::Context& ctx, int hourOffset) {
    auto [tctx, cancel] = base::WithTimeout(ctx, kAggregationTimeout);
    ScopeExit release(cancel);
    const int64_t now = NowUnix();
    const int64_t foldBefore = floorTo(now + int64_t{hourOffset} * kHour, kHour);
    const int64_t deleteBefore = floorTo(now, kHour) - kHour;

    SV_ASSIGN_OR_RETURN(auto tx, db::AMDB().Begin(tctx));
    for (const auto& [objects, hourly] : kObjectToHourlyTables) {
        const std::string sql = fmt::format(
            "INSERT OR IGNORE INTO {} (id, datetime, ham_count_by_senders, spam_count_by_senders, "
            "ham_count_by_recipients, spam_count_by_recipients) "
            "SELECT so_id, strftime('%Y-%m-%d %H:00:00', timestamp, 'unixepoch') AS b, "
            "COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END), "
            "COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0) FROM so_stats "
            "WHERE timestamp < ? AND so_id IN (SELECT id FROM {}) GROUP BY so_id, b",
            hourly, objects);
        auto r = tx.Exec(tctx, sql, {foldBefore});
        if (!r) {
            return base::Fail(base::Wrap(r.error(), "failed to aggregate stat by hour for {}/{}", objects, hourly));
        }
        db::LogRowsAffected(r, hourly, "insert");
    }

    std::vector<std::string> errs;
    auto del = tx.Exec(tctx, "DELETE FROM so_stats WHERE timestamp < ?", {deleteBefore});
    if (!del) errs.push_back(fmt::format("failed to clean so_stats after hourly aggregation: {}", del.error().Text()));
    db::LogRowsAffected(del, "so_stats", "delete");

    if (auto st = tx.Commit(); !st) errs.push_back(st.error().Text());
    if (!errs.empty()) return base::Fail(base::Errorf("hourly aggregation failed, errors: {}", join(errs)));
    return base::Ok();
}

base::Status RunDailyAggregation(const base::Context& ctx) {
    // Every way out, the hourly pass failing included.
    ScopeExit dropCache([] { DropDailyAggregationCache(); });

    const int64_t now = NowUnix();
    const int offset = (now - floorTo(now, kDay)) < kHour ? 0 : -1;
    if (auto st = foldHourly(ctx, offset); !st) return st;
    log::Instance().Debug("daily aggregation: hourly aggregation finished successfully");

    auto [tctx, cancel] = base::WithTimeout(ctx, kAggregationTimeout);
    ScopeExit release(cancel);
    const int64_t todayStart = floorTo(now, kDay);

    SV_ASSIGN_OR_RETURN(auto tx, db::AMDB().Begin(tctx));
    std::vector<std::string> errs;
    for (const auto& [hourly, daily] : kHourlyToDailyTables) {
        const std::string fold = fmt::format(
            "INSERT OR IGNORE INTO {} (id, day, ham_count_by_senders, spam_count_by_senders, "
            "ham_count_by_recipients, spam_count_by_recipients) "
            "SELECT id, date(datetime) AS d, COALESCE(SUM(ham_count_by_senders), 0), "
            "COALESCE(SUM(spam_count_by_senders), 0), COALESCE(SUM(ham_count_by_recipients), 0), "
            "COALESCE(SUM(spam_count_by_recipients), 0) FROM {} "
            "WHERE date(datetime) < date(?, 'unixepoch') GROUP BY id, d",
            daily, hourly);
        auto r = tx.Exec(tctx, fold, {now});
        if (!r) {
            return base::Fail(base::Wrap(r.error(), "failed to aggregate stat by day for {}/{}", hourly, daily));
        }
        db::LogRowsAffected(r, daily, "insert");

        auto trim =
            tx.Exec(tctx, fmt::format("DELETE FROM {} WHERE day < date(?, 'unixepoch', '-29 days')", daily), {now});
        if (!trim) errs.push_back(fmt::format("failed to clean {}: {}", daily, trim.error().Text()));
        db::LogRowsAffected(trim, daily, "delete");
    }

    auto raw = tx.Exec(tctx, "DELETE FROM so_stats WHERE timestamp <= ?", {todayStart - kHour});
    if (!raw) errs.push_back(fmt::format("failed to clean so_stats after daily aggregation: {}", raw.error().Text()));
    db::LogRowsAffected(raw, "so_stats", "delete");

    for (const auto& [objects, hourly] : kObjectToHourlyTables) {
        auto r =
            tx.Exec(tctx, fmt::format("DELETE FROM {} WHERE date(datetime) < date(?, 'unixepoch')", hourly), {now});
        if (!r) errs.push_back(fmt::format("failed to clean {} after daily aggregation: {}", hourly, r.error().Text()));
        db::LogRowsAffected(r, hourly, "delete");
    }

    if (auto st = tx.Commit(); !st) errs.push_back(st.error().Text());
    if (!errs.empty()) return base::Fail(base::Errorf("daily aggregation failed, errors: {}", join(errs)));
    return base::Ok();
}

std::pair<int64_t, base::Status> CleanOldRecords(const base::Context& ctx, db::Querier& tx, const std::string& table,
                                                 int64_t seconds) {
    auto r = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE timestamp < ?", table), {NowUnix() - seconds});
    if (!r) {
        return {-1, base::Fail(base::Wrap(r.error(), "failed to clean old records from {} table", table))};
    }
    return {r->rowsAffected, base::Ok()};
}

base::Status CleanActivityMonitorTables(const base::Context& ctx) {
    auto tx = db::AMDB().Begin(ctx);
    if (!tx) {
        return base::Fail(base::Wrap(tx.error(), "failed to start transaction to clean am records"));
    }
    for (const auto& rule : kRetention) {
        auto [cleaned, st] = CleanOldRecords(ctx, *tx, rule.tableName, rule.ttlSec);
        if (!st) return base::Fail(base::Wrap(st.error(), "failed to clean {}", rule.tableName));
        if (cleaned > 0) {
            log::Instance().Debug("CleanActivityMonitorTables",
                                  {log::String("table", rule.tableName), log::Int("cleaned", cleaned)});
        }
    }
    if (auto st = tx->Commit(); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to commit transaction to clean am tables"));
    }
    return base::Ok();
}

base::Status CleanExpiredWhiteBlackListRecords(const base::Context& ctx) {
    SV_ASSIGN_OR_RETURN(auto tx, db::AMDB().Begin(ctx));
    SV_ASSIGN_OR_RETURN(auto r, tx.Exec(ctx, "DELETE FROM so_white_black_list WHERE expiration_date < ?", {NowUnix()}));
    log::Instance().Debug("CleanExpiredWhiteBlackListRecords: cleaning records", {log::Int("count", r.rowsAffected)});
    return tx.Commit();
}

}  // namespace sv::models::am::aggregator
