#include "models/am/aggregator/aggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/functions.h"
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
constexpr const char* kSaturatedSQL = "9223372036854775807";
constexpr int64_t kDay = 86400;

// A batch's rows lie on as many pages as rows (an object's raw rows are spread over the whole table): 250 keep a
// batch's transaction, and so a verdict's wait for it, at about 10 ms.
constexpr int64_t kDefaultFoldBatchRows = 250;
std::atomic<int64_t> gFoldBatchRows{kDefaultFoldBatchRows};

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

int64_t FoldBatchRows() { return gFoldBatchRows.load(std::memory_order_relaxed); }
void SetFoldBatchRowsForTesting(int64_t rows) {
    gFoldBatchRows.store(rows > 0 ? rows : kDefaultFoldBatchRows, std::memory_order_relaxed);
}

base::Status RunHourlyAggregation(const base::Context& ctx) { return foldHourly(ctx, -1); }

namespace {

// An id range (lo, hi] of one batch; an absent bound is open. The ranges of a run cover every id.
struct IdRange {
    std::optional<std::string> lo;
    std::optional<std::string> hi;

    // "<col> > ? AND <col> <= ?" for the bounds present ("1" for none), and their arguments appended.
    std::string where(std::string_view col, db::Args& args) const {
        std::string out;
        if (lo) {
            out += fmt::format("{} > ?", col);
            args.emplace_back(*lo);
        }
        if (hi) {
            if (!out.empty()) out += " AND ";
            out += fmt::format("{} <= ?", col);
            args.emplace_back(*hi);
        }
        return out.empty() ? "1" : out;
    }
};

// Batches of whole ids, each about FoldBatchRows() rows of the plan's query ((id, rows) in id order), read from a
// snapshot on a read connection so that planning never holds the write lock. Rows written after the snapshot land
// in whichever range holds their id, so nothing is left out.
base::Result<std::vector<IdRange>> planBatches(const base::Context& ctx, std::string_view sql, const db::Args& args) {
    std::vector<std::string> bounds;
    int64_t inBatch = 0;
    auto st = db::AMDB().Reads().ForEach(ctx, sql, args, [&](const db::Row& row) -> base::Status {
        inBatch += row.Int64(1);
        if (inBatch >= FoldBatchRows()) {
            bounds.push_back(row.Text(0));
            inBatch = 0;
        }
        return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    std::vector<IdRange> out;
    std::optional<std::string> lo;
    for (auto& b : bounds) {
        out.push_back({lo, b});
        lo = std::move(b);
    }
    out.push_back({lo, std::nullopt});
    return out;
}

// Running totals of the affected rows of one statement over the batches, logged once as the single statement's.
struct Affected {
    const char* table;
    const char* op;
    int64_t rows = 0;
    bool ran = false;
    void add(const base::Result<db::ExecResult>& r) {
        if (!r) return;
        ran = true;
        rows += r->rowsAffected;
    }
    void log() const {
        if (!ran) return;
        db::ExecResult total{rows, 0};
        db::LogRowsAffected(&total, table, op);
    }
};

// The trigger guard of the schema: while it holds a row, deleting so_stats rows leaves the buckets alone.
base::Result<bool> hasTriggerGuard(const base::Context& ctx) {
    int64_t n = 0;
    SV_TRY(db::AMDB().Reads().Get(
        ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'so_stats_trigger_guard'", {}, n));
    return n > 0;
}

// Deletes the so_stats rows of `range` with timestamp < before (hour-aligned), and those at exactly `alsoAt` when
// given, keeping the buckets exact. With the guard, the buckets of the rows before `before` (all of whose rows go,
// the hour buckets' too) are dropped in one statement each and the rows deleted without per-row trigger work; the rows
// at `alsoAt`, whose minute bucket also holds later rows, go through the triggers. One savepoint: on failure nothing
// has changed.
base::Result<db::ExecResult> deleteRaw(const base::Context& ctx, db::Tx& tx, const IdRange& range, int64_t before,
                                       std::optional<int64_t> alsoAt, bool guarded) {
    SV_TRY(tx.Savepoint("raw_delete"));
    auto exec = [&](std::string_view fmtText, std::string_view column, int64_t bound) {
        db::Args args;
        const std::string w = range.where("so_id", args);
        args.emplace_back(bound);
        return tx.Exec(ctx, fmt::format(fmt::runtime(fmtText), w, column), args);
    };
    auto run = [&]() -> base::Result<db::ExecResult> {
        if (guarded) {
            SV_TRY(tx.Exec(ctx, "INSERT INTO so_stats_trigger_guard DEFAULT VALUES"));
            SV_TRY(exec("DELETE FROM so_stats_buckets WHERE {} AND {} < ?", "ts", before));
            SV_TRY(exec("DELETE FROM so_stats_hour_buckets WHERE {} AND {} < ?", "ts", before));
        }
        SV_ASSIGN_OR_RETURN(auto r, exec("DELETE FROM so_stats WHERE {} AND {} < ?", "timestamp", before));
        if (guarded) SV_TRY(tx.Exec(ctx, "DELETE FROM so_stats_trigger_guard"));
        if (alsoAt) {
            SV_ASSIGN_OR_RETURN(auto at, exec("DELETE FROM so_stats WHERE {} AND {} = ?", "timestamp", *alsoAt));
            r.rowsAffected += at.rowsAffected;
        }
        return r;
    };
    auto r = run();
    if (!r) {
        (void)tx.RollbackTo("raw_delete");
        return r;
    }
    SV_TRY(tx.ReleaseSavepoint("raw_delete"));
    return r;
}

// The sums of a fold saturate (sv_sum): one warn line per folded group that reached the largest integer, from
// `sql` giving (id, bucket) of such groups.
void warnSaturated(const base::Context& ctx, db::Tx& tx, const char* table, std::string_view sql,
                   const db::Args& args) {
    (void)tx.ForEach(ctx, sql, args, [&](const db::Row& row) -> base::Status {
        log::Instance().Warn(
            "sum of counts saturated at 9223372036854775807",
            {log::String("table", table), log::String("id", row.Text(0)), log::String("bucket", row.Text(1))});
        return base::Ok();
    });
}

}  // namespace

// Batches of whole ids (all of an id's rows before the fold bound in one batch), each one transaction that folds
// its rows into the hourly tables and deletes the same rows: every commit moves counts from the raw rows to the
// hourly rows at once, so a crash or a failure between batches leaves each id either folded and deleted or still
// raw, and the next run folds the rest. Uninterrupted, the hourly rows and the raw rows left are those of one
// transaction over everything.
base::Status foldHourly(const base::Context& ctx, int hourOffset) {
    // Between two batches a waiting verdict gets the connection first, not the next batch.
    db::ConnShare share("aggregation");
    auto [tctx, cancel] = base::WithTimeout(ctx, kAggregationTimeout);
    ScopeExit release(cancel);
    const int64_t now = NowUnix();
    const int64_t foldBefore = floorTo(now + int64_t{hourOffset} * kHour, kHour);
    const int64_t deleteBefore = floorTo(now, kHour) - kHour;
    const int64_t planBefore = std::max(foldBefore, deleteBefore);

    // Every row in so_id order (+timestamp: with statistics SQLite seeks each object's rows before the bound instead,
    // dearer where most rows are old, as before a fold; the daily plan below alike).
    SV_ASSIGN_OR_RETURN(auto batches,
                        planBatches(tctx,
                                    "SELECT so_id, COUNT(*) FROM so_stats WHERE +timestamp < ? GROUP BY so_id "
                                    "ORDER BY so_id",
                                    {planBefore}));
    SV_ASSIGN_OR_RETURN(const bool guarded, hasTriggerGuard(tctx));
    std::vector<Affected> inserted;
    for (const auto& [objects, hourly] : kObjectToHourlyTables) inserted.push_back({hourly, "insert"});
    Affected deleted{"so_stats", "delete"};
    std::vector<std::string> errs;

    for (const auto& range : batches) {
        SV_ASSIGN_OR_RETURN(auto tx, db::AMDB().Begin(tctx));
        (void)db::TakeSumSaturated();
        size_t k = 0;
        for (const auto& [objects, hourly] : kObjectToHourlyTables) {
            db::Args args;
            const std::string w = range.where("so_id", args);
            args.emplace_back(foldBefore);
            const std::string sql = fmt::format(
                "INSERT OR IGNORE INTO {} (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                "ham_count_by_recipients, spam_count_by_recipients) "
                "SELECT so_id, strftime('%Y-%m-%d %H:00:00', timestamp, 'unixepoch') AS b, "
                "COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END), "
                "sv_sum(ham_count), sv_sum(spam_count) FROM so_stats "
                "WHERE {} AND timestamp < ? AND EXISTS (SELECT 1 FROM {} AS o WHERE o.id = so_id) GROUP BY so_id, b",
                hourly, w, objects);
            auto r = tx.Exec(tctx, sql, args);
            if (!r) {
                return base::Fail(base::Wrap(r.error(), "failed to aggregate stat by hour for {}/{}", objects, hourly));
            }
            inserted[k++].add(r);
            if (db::TakeSumSaturated()) {
                warnSaturated(
                    tctx, tx, hourly,
                    fmt::format("SELECT so_id, strftime('%Y-%m-%d %H:00:00', timestamp, 'unixepoch') AS b "
                                "FROM so_stats WHERE {} AND timestamp < ? AND EXISTS (SELECT 1 FROM {} AS o WHERE o.id "
                                "= so_id) "
                                "GROUP BY so_id, b HAVING sv_sum(ham_count) = {m} OR sv_sum(spam_count) = {m}",
                                w, objects, fmt::arg("m", kSaturatedSQL)),
                    args);
            }
        }

        auto del = deleteRaw(tctx, tx, range, deleteBefore, std::nullopt, guarded);
        deleted.add(del);
        if (!del) {
            errs.push_back(fmt::format("failed to clean so_stats after hourly aggregation: {}", del.error().Text()));
        }
        if (auto st = tx.Commit(); !st) {
            errs.push_back(st.error().Text());
            break;
        }
        if (!errs.empty()) break;
        db::AMDB().CatchUpWAL(tctx);
    }
    for (const auto& a : inserted) a.log();
    deleted.log();
    if (!errs.empty()) return base::Fail(base::Errorf("hourly aggregation failed, errors: {}", join(errs)));
    return base::Ok();
}

// The daily pass in batches of whole ids per kind: one transaction folds a batch's hourly rows of the days before
// today into daily rows, trims its daily rows older than 29 days and deletes the folded hourly rows; then the raw
// rows up to yesterday 23:00:00 go in batches of whole objects. Each batch moves counts at once, as in the hourly
// pass.
base::Status RunDailyAggregation(const base::Context& ctx) {
    // Every way out, the hourly pass failing included.
    ScopeExit dropCache([] { DropDailyAggregationCache(); });

    const int64_t now = NowUnix();
    const int offset = (now - floorTo(now, kDay)) < kHour ? 0 : -1;
    if (auto st = foldHourly(ctx, offset); !st) return st;
    log::Instance().Debug("daily aggregation: hourly aggregation finished successfully");

    db::ConnShare share("aggregation");
    auto [tctx, cancel] = base::WithTimeout(ctx, kAggregationTimeout);
    ScopeExit release(cancel);
    const int64_t todayStart = floorTo(now, kDay);

    std::vector<std::string> errs;
    std::vector<Affected> hourlyDeleted;
    std::vector<std::string> hourlyErrs;  // collected after the raw rows', in the order of the statements
    bool commitFailed = false;
    for (const auto& [hourly, daily] : kHourlyToDailyTables) {
        if (commitFailed) break;
        hourlyDeleted.push_back({hourly, "delete"});
        SV_ASSIGN_OR_RETURN(
            auto batches,
            planBatches(tctx,
                        fmt::format("SELECT id, SUM(n) FROM (SELECT id, COUNT(*) AS n FROM {} "
                                    "WHERE date(datetime) < date(?, 'unixepoch') GROUP BY id UNION ALL "
                                    "SELECT id, COUNT(*) FROM {} WHERE day < date(?, 'unixepoch', '-29 days') "
                                    "GROUP BY id) GROUP BY id ORDER BY id",
                                    hourly, daily),
                        {now, now}));
        Affected folded{daily, "insert"};
        Affected trimmed{daily, "delete"};
        std::optional<std::string> trimErr;
        std::optional<std::string> hourlyErr;
        for (const auto& range : batches) {
            SV_ASSIGN_OR_RETURN(auto tx, db::AMDB().Begin(tctx));
            (void)db::TakeSumSaturated();
            db::Args fargs;
            const std::string fw = range.where("id", fargs);
            fargs.emplace_back(now);
            const std::string fold = fmt::format(
                "INSERT OR IGNORE INTO {} (id, day, ham_count_by_senders, spam_count_by_senders, "
                "ham_count_by_recipients, spam_count_by_recipients) "
                "SELECT id, date(datetime) AS d, sv_sum(ham_count_by_senders), sv_sum(spam_count_by_senders), "
                "sv_sum(ham_count_by_recipients), sv_sum(spam_count_by_recipients) FROM {} "
                "WHERE {} AND date(datetime) < date(?, 'unixepoch') GROUP BY id, d",
                daily, hourly, fw);
            auto r = tx.Exec(tctx, fold, fargs);
            if (!r) {
                return base::Fail(base::Wrap(r.error(), "failed to aggregate stat by day for {}/{}", hourly, daily));
            }
            folded.add(r);
            if (db::TakeSumSaturated()) {
                warnSaturated(tctx, tx, daily,
                              fmt::format("SELECT id, date(datetime) AS d FROM {} WHERE {} AND date(datetime) < "
                                          "date(?, 'unixepoch') GROUP BY id, d HAVING {m} IN "
                                          "(sv_sum(ham_count_by_senders), sv_sum(spam_count_by_senders), "
                                          "sv_sum(ham_count_by_recipients), sv_sum(spam_count_by_recipients))",
                                          hourly, fw, fmt::arg("m", kSaturatedSQL)),
                              fargs);
            }

            if (!trimErr) {
                db::Args targs;
                const std::string tw = range.where("id", targs);
                targs.emplace_back(now);
                auto trim = tx.Exec(
                    tctx, fmt::format("DELETE FROM {} WHERE {} AND day < date(?, 'unixepoch', '-29 days')", daily, tw),
                    targs);
                trimmed.add(trim);
                if (!trim) trimErr = fmt::format("failed to clean {}: {}", daily, trim.error().Text());
            }
            if (!hourlyErr) {
                db::Args hargs;
                const std::string hw = range.where("id", hargs);
                hargs.emplace_back(now);
                auto h = tx.Exec(
                    tctx, fmt::format("DELETE FROM {} WHERE {} AND date(datetime) < date(?, 'unixepoch')", hourly, hw),
                    hargs);
                if (!h) {
                    hourlyErr = fmt::format("failed to clean {} after daily aggregation: {}", hourly, h.error().Text());
                }
                hourlyDeleted.back().add(h);
            }
            if (auto st = tx.Commit(); !st) {
                errs.push_back(st.error().Text());
                commitFailed = true;
                break;
            }
            db::AMDB().CatchUpWAL(tctx);
        }
        folded.log();
        trimmed.log();
        if (trimErr) errs.push_back(*trimErr);
        if (hourlyErr) hourlyErrs.push_back(*hourlyErr);
    }

    // Raw rows up to yesterday 23:00:00, that second included.
    const int64_t rawUpTo = todayStart - kHour;
    if (commitFailed) {
        // Nothing more is written after a failed commit.
    } else if (auto batches = planBatches(tctx,
                                          "SELECT so_id, COUNT(*) FROM so_stats WHERE +timestamp <= ? GROUP BY so_id "
                                          "ORDER BY so_id",
                                          {rawUpTo});
               !batches) {
        errs.push_back(fmt::format("failed to clean so_stats after daily aggregation: {}", batches.error().Text()));
    } else {
        Affected raw{"so_stats", "delete"};
        auto guarded = hasTriggerGuard(tctx);
        for (const auto& range : *batches) {
            if (!guarded) {
                errs.push_back(
                    fmt::format("failed to clean so_stats after daily aggregation: {}", guarded.error().Text()));
                break;
            }
            SV_ASSIGN_OR_RETURN(auto tx, db::AMDB().Begin(tctx));
            auto r = deleteRaw(tctx, tx, range, rawUpTo, rawUpTo, *guarded);
            raw.add(r);
            if (!r) {
                errs.push_back(fmt::format("failed to clean so_stats after daily aggregation: {}", r.error().Text()));
                break;
            }
            if (auto st = tx.Commit(); !st) {
                errs.push_back(st.error().Text());
                break;
            }
            db::AMDB().CatchUpWAL(tctx);
        }
        raw.log();
    }
    for (const auto& a : hourlyDeleted) a.log();
    errs.insert(errs.end(), hourlyErrs.begin(), hourlyErrs.end());

    if (!errs.empty()) return base::Fail(base::Errorf("daily aggregation failed, errors: {}", join(errs)));
    return base::Ok();
}

std::string HourlyAggregationPlain(int64_t now, int hourOffset) {
    const int64_t foldBefore = floorTo(now + int64_t{hourOffset} * kHour, kHour);
    const int64_t deleteBefore = floorTo(now, kHour) - kHour;
    std::string sql = "BEGIN IMMEDIATE;\n";
    for (const auto& [objects, hourly] : kObjectToHourlyTables) {
        sql += fmt::format(
            "INSERT OR IGNORE INTO {h} (id, datetime, ham_count_by_senders, spam_count_by_senders, "
            "ham_count_by_recipients, spam_count_by_recipients) "
            "SELECT so_id, strftime('%Y-%m-%d %H:00:00', timestamp, 'unixepoch') AS b, "
            "COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END), "
            "COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0) FROM so_stats "
            "WHERE timestamp < {f} AND so_id IN (SELECT DISTINCT o.id FROM {o} AS o JOIN so_stats AS s "
            "ON o.id = s.so_id) GROUP BY so_id, b;\n",
            fmt::arg("h", hourly), fmt::arg("o", objects), fmt::arg("f", foldBefore));
    }
    return sql + fmt::format("DELETE FROM so_stats WHERE timestamp < {};\nCOMMIT;\n", deleteBefore);
}

std::string DailyAggregationPlain(int64_t now) {
    const int64_t today = floorTo(now, kDay);
    std::string sql = HourlyAggregationPlain(now, now - today < kHour ? 0 : -1) + "BEGIN IMMEDIATE;\n";
    for (const auto& [hourly, daily] : kHourlyToDailyTables) {
        sql += fmt::format(
            "INSERT OR IGNORE INTO {d} (id, day, ham_count_by_senders, spam_count_by_senders, "
            "ham_count_by_recipients, spam_count_by_recipients) "
            "SELECT id, date(datetime) AS d, COALESCE(SUM(ham_count_by_senders), 0), "
            "COALESCE(SUM(spam_count_by_senders), 0), COALESCE(SUM(ham_count_by_recipients), 0), "
            "COALESCE(SUM(spam_count_by_recipients), 0) FROM {h} "
            "WHERE date(datetime) < date({n}, 'unixepoch') GROUP BY id, d;\n"
            "DELETE FROM {d} WHERE day < date({n}, 'unixepoch', '-29 days');\n",
            fmt::arg("d", daily), fmt::arg("h", hourly), fmt::arg("n", now));
    }
    sql += fmt::format("DELETE FROM so_stats WHERE timestamp <= {};\n", today - kHour);
    for (const auto& [hourly, daily] : kHourlyToDailyTables) {
        sql += fmt::format("DELETE FROM {} WHERE date(datetime) < date({}, 'unixepoch');\n", hourly, now);
    }
    return sql + "COMMIT;\n";
}

// so_stats has no index that starts with its timestamp: its old rows are found object by object in the covering
// index (one search for the next object, one for its rows past the bound), where the plain statement reads every
// row. SQLite takes such a walk by itself only once ANALYZE has shown it few objects, so it is written out; the same
// rows go.
constexpr std::string_view kCleanOldRawRowsSQL =
    "WITH RECURSIVE o(id) AS (SELECT (SELECT so_id FROM so_stats ORDER BY so_id LIMIT 1) UNION ALL "
    "SELECT (SELECT so_id FROM so_stats WHERE so_id > o.id ORDER BY so_id LIMIT 1) FROM o WHERE o.id IS NOT NULL) "
    "DELETE FROM so_stats INDEXED BY so_stats_so_id_ts_cover_idx WHERE so_id IN (SELECT id FROM o) AND timestamp < ?";

std::pair<int64_t, base::Status> CleanOldRecords(const base::Context& ctx, db::Querier& tx, const std::string& table,
                                                 int64_t seconds) {
    const std::string sql = table == "so_stats" ? std::string(kCleanOldRawRowsSQL)
                                                : fmt::format("DELETE FROM {} WHERE timestamp < ?", table);
    auto r = tx.Exec(ctx, sql, {NowUnix() - seconds});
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
