#include "cleaner/cleaner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/os_error.h"
#include "base/path.h"
#include "controllers/default_email_controller.h"
#include "db/db.h"
#include "models/account_defaults.h"
#include "models/am/aggregator/aggregator.h"
#include "models/incoming_stats.h"
#include "models/releases_stat.h"
#include "sentry/sentry.h"
#include "stat/metric_objects.h"

namespace sv::cleaner {

namespace {

using std::chrono::nanoseconds;

// After compact(), which stands in for a full VACUUM. The statistics that optimize may gather are sampled (at most
// about 400 rows an index) so that it stays short on a large file; the hot statements do not depend on them.
constexpr std::string_view kTruncateWAL = "PRAGMA wal_checkpoint(TRUNCATE)";
constexpr std::string_view kOptimize = "PRAGMA analysis_limit = 400; PRAGMA optimize";

constexpr std::string_view kFactorSkipped = "cleaner factor must be positive, quota trimming skipped";
constexpr std::string_view kBelowZeroSkipped = "quota below zero, accounts not trimmed: set limit_bytes to 0 or more";

// The account of an expired message, and whether that account has its state row: a delete of a message without
// both fails the whole batch it is in.
std::string expirySQL(int64_t ttlHours) {
    return fmt::format(
        "SELECT eh.email_id, ea.account_name, "
        "EXISTS (SELECT 1 FROM ast WHERE ast.account_name = ea.account_name) "
        "FROM eh LEFT JOIN ea ON eh.email_id = ea.email_id "
        "WHERE eh.received_date < strftime('%s', 'now', '-{} hours')",
        ttlHours);
}

std::string errText(const std::optional<base::Error>& err) { return err ? err->Text() : "<nil>"; }

// The records a deletion needs: the identifier and the owner only.
models::Emails idsAndAccounts(auto begin, auto end) {
    models::Emails out;
    out.reserve(static_cast<size_t>(std::distance(begin, end)));
    for (auto it = begin; it != end; ++it) {
        models::Email e;
        e.ID = it->ID;
        e.AccountName = it->AccountName;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

BatchSizer::BatchSizer(int64_t most, nanoseconds batchTime)
    : most_(static_cast<size_t>(std::max<int64_t>(most, 1))), next_(most_), batchTime_(batchTime) {}

void BatchSizer::Took(size_t messages, nanoseconds elapsed) {
    if (messages == 0) return;
    const size_t grown = std::min(most_, messages * 2);
    if (elapsed <= nanoseconds::zero()) {
        next_ = grown;
        return;
    }
    const double fit =
        static_cast<double>(messages) * static_cast<double>(batchTime_.count()) / static_cast<double>(elapsed.count());
    next_ = fit >= static_cast<double>(grown) ? grown : std::max<size_t>(1, static_cast<size_t>(fit));
}

Cleaner::Cleaner(config::CleanerConfig section, CleanerDeps deps)
    : rootDir_(std::move(section.RootDir)),
      factor_(section.Factor),
      interval_(section.Interval),
      optimizeDBInterval_(section.OptimizeDBInterval),
      cleanFoldersOnIteration_(0),
      avgMailSize_(section.AvgMailSizeBytes),
      ttlHours_(section.TTLHours),
      batchSize_(section.BatchSize),
      logger_(log::Instance().With({log::String("component", "Cleaner")})),
      deps_(std::move(deps)) {
    if (avgMailSize_ < 1) avgMailSize_ = kDefaultAvgMailSize;
    if (batchSize_ < 1) batchSize_ = kDefaultBatchSize;
    if (optimizeDBInterval_ <= nanoseconds::zero()) optimizeDBInterval_ = kDefaultOptimizeDBInterval;
    // The process refuses a non-positive interval before it gets here; never divide by it.
    if (interval_ > nanoseconds::zero()) {
        cleanFoldersOnIteration_ = nanoseconds(std::chrono::hours(24)).count() / interval_.count();
    }

    if (!deps_.accountsToClean) deps_.accountsToClean = models::AccountsToClean;
    if (!deps_.selectEmails) deps_.selectEmails = [](models::EmailParams p) { return p.Select(); };
    if (!deps_.deleteEmails) deps_.deleteEmails = [](const models::Emails& e) { return e.Delete(); };
    if (!deps_.cleanActivityMonitorTables) {
        deps_.cleanActivityMonitorTables = models::am::aggregator::CleanActivityMonitorTables;
    }
    if (!deps_.cleanExpiredWhiteBlackListRecords) {
        deps_.cleanExpiredWhiteBlackListRecords = models::am::aggregator::CleanExpiredWhiteBlackListRecords;
    }
    if (!deps_.cleanExpiredReleasesStatsRecords) {
        deps_.cleanExpiredReleasesStatsRecords = models::CleanExpiredReleasesStatsRecords;
    }
    if (!deps_.cleanIncomingStats) deps_.cleanIncomingStats = models::CleanIncomingStats;
    if (deps_.metric == nullptr) deps_.metric = &stat::CleanerMetric();
    if (!deps_.quarantineDB) deps_.quarantineDB = []() -> db::DB& { return db::QuarantineDB(); };
    if (!deps_.amDB) deps_.amDB = []() -> db::DB& { return db::AMDB(); };
    if (deps_.spoolDir.empty()) deps_.spoolDir = controllers::SpoolDirFor(rootDir_);
    if (!deps_.now) deps_.now = [] { return base::Clock::now(); };
    if (deps_.batchTime <= nanoseconds::zero()) deps_.batchTime = kDefaultBatchTime;
    if (!deps_.waitUntil) {
        deps_.waitUntil = [](const base::Context& ctx, base::Clock::time_point t) {
            return !ctx.WaitFor(t - base::Clock::now());
        };
    }
}

Cleaner NewCleaner(config::CleanerConfig section, CleanerDeps deps) {
    return Cleaner(std::move(section), std::move(deps));
}

nanoseconds Cleaner::FirstCycleDelay() const { return std::min<nanoseconds>(interval_, kMaxFirstCycleDelay); }

void Cleaner::Run(const base::Context& ctx) {
    logger_.Info("start cleaner",
                 {log::String("rootDir", rootDir_), log::Int("ttlHours", ttlHours_), log::Int("batchSize", batchSize_),
                  log::Duration("interval", interval_), log::Duration("optimizeDBInterval", optimizeDBInterval_)});
    const auto start = deps_.now();
    auto nextOptimize = start + kFirstOptimizeDelay;
    auto nextCycle = start + FirstCycleDelay();

    for (;;) {
        // The earlier timer first; on a tie the optimisation, whose first run is the sooner one.
        const bool optimizeFirst = nextOptimize <= nextCycle;
        const auto due = optimizeFirst ? nextOptimize : nextCycle;
        if (ctx.Done() || !deps_.waitUntil(ctx, due)) {
            logger_.Info("context is done, stop cleaning", {log::String("method", "Run")});
            return;
        }
        if (optimizeFirst) {
            if (auto st = optimizeDB(ctx); !st) {
                sentry::LogErrorAndCaptureException(logger_, "failed to optimize dbs", st.error());
            }
            nextOptimize = deps_.now() + optimizeDBInterval_;
        } else {
            cycle(ctx);
            nextCycle = deps_.now() + interval_;
        }
    }
}

void Cleaner::cycle(const base::Context& ctx) {
    // Between two of the cycle's statements a waiting store gets the connection first.
    db::ConnShare share("cleaner");
    auto& metric = *deps_.metric;
    metric.StartCycle();

    if (auto st = cleanOldQuarantineEntries(); !st) {
        sentry::CaptureException(base::Errorf("cleanOldQuarantineEntries: {}", st.error()));
        logger_.Error("cleanOldQuarantineEntries finished with error(s)", {log::Err(st.error())});
    }

    auto prune = [&](const auto& step, std::string_view failure, auto&&... args) {
        if (auto st = step(args...); !st) sentry::LogErrorAndCaptureException(logger_, failure, st.error());
    };
    prune(deps_.cleanActivityMonitorTables, "failed to clean activity monitor statistic", ctx);
    prune(deps_.cleanExpiredWhiteBlackListRecords, "failed to clean white/black list records", ctx);
    prune(deps_.cleanExpiredReleasesStatsRecords, "failed to clean releases stats records", ctx);
    prune(deps_.cleanIncomingStats, "failed to clean incoming stats");

    if (factor_ <= 0) {
        // Every account would match and lose every held message.
        logger_.Error(kFactorSkipped, {log::Float("factor", factor_)});
        sentry::CaptureException(base::Error(std::string(kFactorSkipped)));
    } else {
        belowZero_ = {};
        for (auto direction : {models::EmailDirection::Out, models::EmailDirection::In}) {
            if (auto st = clean(direction); !st) {
                logger_.Error("clean finished with error",
                              {log::Err(st.error()), log::String("direction", std::string(models::String(direction)))});
            }
        }
        if (!belowZero_.accounts.empty()) {
            logger_.Warn(kBelowZeroSkipped, {log::String("setting", std::string(models::kSettingLimitBytes)),
                                             log::Int("limitBytes", belowZero_.lowest),
                                             log::Int("accounts", static_cast<int64_t>(belowZero_.accounts.size()))});
        }
    }

    if (folderCounter_ == cleanFoldersOnIteration_) {
        if (auto st = cleanEmptyFolders(); !st) {
            sentry::CaptureException(base::Errorf("cleanEmptyFolders: {}", st.error()));
            logger_.Error("cleanFolderErr finished with error", {log::Err(st.error())});
        }
        folderCounter_ = 0;
    } else {
        ++folderCounter_;
    }

    metric.FinishCycle();
}

// ---- expiry ----

base::Status Cleaner::cleanOldQuarantineEntries() {
    if (ttlHours_ < 1) return base::Fail(base::Error("ttl is lower than 1 hour"));

    std::vector<emailIdToAccount> rows;
    // On a read connection, so that stores go on while it runs; read to the end before the first deletion.
    auto st = deps_.quarantineDB().Reads().ForEach(base::Context::Background(), expirySQL(ttlHours_), {},
                                                   [&](const db::Row& row) -> base::Status {
                                                       emailIdToAccount r;
                                                       r.EmailID = row.NullText(0).value_or("");
                                                       r.AccountName = row.NullText(1).value_or("");
                                                       r.HasAccount = row.Int64(2) != 0;
                                                       rows.push_back(std::move(r));
                                                       return row.Err();
                                                   });
    if (!st) return base::Fail(base::Wrap(st.error(), "failed to select email_ids to clean"));

    std::erase_if(rows, [&](const emailIdToAccount& r) {
        if (r.HasAccount) return false;
        logger_.Warn("expired email has no account, skipped", {log::String("email_id", r.EmailID)});
        return true;
    });

    int64_t deleted = 0;
    int failed = 0;
    std::vector<std::string> failures;
    BatchSizer sizer(batchSize_, deps_.batchTime);
    for (size_t from = 0, to = 0; from < rows.size(); from = to) {
        to = std::min(rows.size(), from + sizer.Next());
        std::vector<emailIdToAccount> part(rows.begin() + static_cast<ptrdiff_t>(from),
                                           rows.begin() + static_cast<ptrdiff_t>(to));
        const auto started = deps_.now();
        auto del = cleanByIds(part);
        sizer.Took(part.size(), deps_.now() - started);
        if (!del) {
            failures.push_back(base::Wrap(del.error(), "cleanByIds failed").Text());
            ++failed;
        } else {
            deleted += static_cast<int64_t>(part.size());
            deps_.metric->Add(static_cast<int32_t>(part.size()));
        }
        // The rest waits for the next cycle.
        if (failed > kTolerableFailedBatches) break;
        catchUpWAL();
    }

    if (deleted > 0) logger_.Info("old quarantine entries have been cleaned", {log::Int("count", deleted)});
    if (!failures.empty()) {
        return base::Fail(
            base::Errorf("cleanOldQuarantineEntries finished with error(s): {}", fmt::join(failures, ",")));
    }
    return base::Ok();
}

base::Status Cleaner::cleanByIds(const std::vector<emailIdToAccount>& rows) {
    models::Emails emails;
    emails.reserve(rows.size());
    for (const auto& r : rows) {
        models::Email e;
        e.ID = r.EmailID;
        e.AccountName = r.AccountName;
        emails.push_back(std::move(e));
    }
    return deps_.deleteEmails(emails);
}

// Between two batches, holding no connection: a WAL that reached the catch-up size is copied by the checkpoint
// thread before the next batch, so that the batches never drive it to the bound where a commit (and every store
// waiting for the connection) waits for the copy.
void Cleaner::catchUpWAL() { (void)deps_.quarantineDB().CatchUpWAL(base::Context::Background()); }

// ---- quota ----

base::Status Cleaner::clean(models::EmailDirection direction) {
    auto accounts = deps_.accountsToClean(direction, factor_);
    if (!accounts) {
        sentry::CaptureException(accounts.error());
        return base::Fail(base::Wrap(accounts.error(), "failed to get accounts for clean"));
    }
    // A quota below zero (a default of -1 stored by an older version or by hand) puts every account that takes it
    // over quota at any usage: trimming would delete all it holds.
    std::erase_if(*accounts, [&](const models::Account& a) {
        if (a.LimitBytes >= 0) return false;
        belowZero_.accounts.insert(a.Name);
        belowZero_.lowest = std::min(belowZero_.lowest, a.LimitBytes);
        return true;
    });
    if (accounts->empty()) {
        logger_.Debug("nothing to clean");
        return base::Ok();
    }

    const std::string dirText(models::String(direction));
    bool anyFailed = false;
    for (const auto& account : *accounts) {
        const auto logger = logger_.With({log::String("direction", dirText), log::String("accountName", account.Name),
                                          log::Int("limitBytes", account.LimitBytes),
                                          log::Int(std::string(models::GetALUsedBytesColumnName(direction)),
                                                   account.UsedBytesForDirection(direction))});
        logger.Debug("cleaning account");
        auto [removed, cleared, err] = cleanAccount(account, direction);
        if (err) {
            sentry::CaptureException(base::Errorf("{}: {}", dirText, *err));
            logger.Error("clean finished with error for account", {log::Err(*err)});
            anyFailed = true;
            continue;
        }
        logger.Debug("account was cleaned", {log::Int("removedCount", removed), log::Int("clearedBytes", cleared)});
    }
    if (anyFailed) return base::Fail(base::Error("clean failed for some account(s)"));
    return base::Ok();
}

std::tuple<int64_t, int64_t, std::optional<base::Error>> Cleaner::cleanAccount(const models::Account& account,
                                                                               models::EmailDirection direction) {
    const int64_t used = account.UsedBytesForDirection(direction);
    const int64_t limit = account.LimitBytes;
    int64_t avg = avgMailSize_;
    int64_t delta = static_cast<int64_t>(static_cast<double>(used) - static_cast<double>(limit) * factor_);
    const int64_t half = delta / 2;
    int64_t removed = 0;
    int64_t cleared = 0;
    const auto logger = logger_.With({log::String("accountName", account.Name)});

    for (int i = 0; i < kQuotaIterations; ++i) {
        logger.Debug("start", {log::Int("interation", i), log::Int("delta", delta), log::Int("avgMailSizeBytes", avg)});
        if (delta <= avg) break;
        const int64_t count = std::min(delta / avg, batchSize_ * 10);

        models::EmailParams params;
        params.AccountName = account.Name;
        params.Direction = std::string(models::String(direction));
        params.Limit = count;
        params.Unlimited = true;
        params.OrderBy = "received_date+";
        // Only the first answer's count is read (for the average size).
        params.WithoutCount = i > 0;
        // Stores go on while it walks the account's oldest messages.
        params.OnReadConnection = true;
        auto page = deps_.selectEmails(std::move(params));
        if (!page) {
            return {removed, cleared, base::Wrap(page.error(), "error getting object to delete")};
        }
        if (i == 0 && page->MaxCount > 0 && used / page->MaxCount >= 1) avg = used / page->MaxCount;

        auto [r, c, err] = realClean(page->Items, delta);
        if (err) return {removed + r, cleared + c, std::move(err)};
        logger.Debug("end", {log::Int("iteration", i), log::Int("deletedObjsCount", r), log::Int("cleanerSpaceKb", c)});
        delta -= c;
        cleared += c;
        removed += r;
    }

    if (delta <= half || half <= kTolerableHalfExcess) return {removed, cleared, std::nullopt};
    return {removed, cleared,
            base::Errorf("after {} iterations {} KB still hasn't been cleared", kQuotaIterations, delta / 1024)};
}

std::tuple<int64_t, int64_t, std::optional<base::Error>> Cleaner::realClean(const std::vector<models::Email>& emails,
                                                                            int64_t delta) {
    size_t taken = 0;
    int64_t sum = 0;
    // The message that reaches delta goes too.
    while (taken < emails.size() && sum < delta) sum += emails[taken++].SizeBytes;
    if (taken == 0) return {0, 0, std::nullopt};

    // In batches of at most batchSize, one transaction each, so that stores get the connection between them; what a
    // failed batch leaves stays for the next iteration or cycle, as after a failed iteration.
    int64_t removed = 0;
    int64_t cleared = 0;
    BatchSizer sizer(batchSize_, deps_.batchTime);
    for (size_t from = 0, to = 0; from < taken; from = to) {
        to = std::min(taken, from + sizer.Next());
        auto doomed =
            idsAndAccounts(emails.begin() + static_cast<ptrdiff_t>(from), emails.begin() + static_cast<ptrdiff_t>(to));
        const auto started = deps_.now();
        auto st = deps_.deleteEmails(doomed);
        sizer.Took(to - from, deps_.now() - started);
        if (!st) {
            return {removed, cleared, base::Wrap(st.error(), "error deleting object(s)")};
        }
        deps_.metric->Add(static_cast<int32_t>(to - from));
        removed += static_cast<int64_t>(to - from);
        for (size_t i = from; i < to; ++i) cleared += emails[i].SizeBytes;
        catchUpWAL();
    }
    return {removed, cleared, std::nullopt};
}

// ---- empty folders ----

base::Status Cleaner::cleanEmptyFolders() {
    const auto fn = [this](const std::string& path, const base::FileInfo* info, const base::Error* err) {
        return walkFn(path, info, err);
    };
    // A directory emptied by the first walk is removed by the second: both levels of the tree go.
    if (auto st = base::Walk(rootDir_, fn); !st) {
        return base::Fail(base::Wrap(st.error(), "first walk through rootDir failed"));
    }
    if (auto st = base::Walk(rootDir_, fn); !st) {
        return base::Fail(base::Wrap(st.error(), "second walk through rootDir failed"));
    }
    logger_.Info("cleanEmptyFolders finished successfully");
    return base::Ok();
}

base::Status Cleaner::walkFn(const std::string& path, const base::FileInfo* info, const base::Error* err) {
    if (err != nullptr) return base::Fail(*err);
    if (info == nullptr || !info->IsDir()) return base::Ok();

    auto entries = base::ReadDirNames(path);
    if (!entries) {
        logger_.Error("failed to read directory", {log::String("path", path), log::Err(entries.error())});
        return base::Ok();
    }
    if (!entries->empty() || path == rootDir_) return base::Ok();
    // Saves need the spool even when it is empty.
    if (base::CleanPath(path) == base::CleanPath(deps_.spoolDir)) return base::Ok();

    if (::rmdir(path.c_str()) != 0) {
        const auto e = base::PathError("remove", path, errno);
        logger_.Error("failed to remove empty directory", {log::String("path", path), log::Err(e)});
        return base::Ok();
    }
    logger_.Debug("removed empty directory", {log::String("path", path)});
    return base::Ok();
}

// ---- databases ----

base::Status Cleaner::optimizeDB(const base::Context& ctx) {
    logger_.Info("optimizing dbs");
    auto optimize = [&](db::DB& d, std::string_view name) -> std::optional<base::Error> {
        if (auto st = compact(ctx, d, name); !st) return st.error();
        // The checkpoint thread copies the WAL first, beside the stores: the TRUNCATE checkpoint, which holds the
        // connection, then copies only what came since.
        if (d.CatchUpWAL(ctx, kTruncateCatchUpPages)) {
            logger_.Info("wal copied before its truncation", {log::String("db", std::string(name))});
        }
        // What is left of its time is the file system's for freeing the file's blocks: about 1 ms a MiB.
        std::error_code ec;
        const auto walBytes = std::filesystem::file_size(d.Path() + "-wal", ec);
        if (!ec && static_cast<int64_t>(walBytes) > kQuickTruncateWALBytes) {
            logger_.Warn("wal truncation skipped: the file is too large to truncate without holding up its writers",
                         {log::String("db", std::string(name)), log::Int("walBytes", static_cast<int64_t>(walBytes))});
        } else if (auto r = d.Exec(ctx, kTruncateWAL); !r) {
            return r.error();
        }
        if (auto r = d.Exec(ctx, kOptimize); !r) return r.error();
        return std::nullopt;
    };
    const auto quarantineErr = optimize(deps_.quarantineDB(), "quarantine");
    const auto amErr = optimize(deps_.amDB(), "am");
    if (!quarantineErr && !amErr) {
        logger_.Info("db optimized");
        return base::Ok();
    }
    return base::Fail(
        base::Errorf("optmize dbs failed, quaratnine: {}, am: {}", errText(quarantineErr), errText(amErr)));
}

// Gives free pages back to the file system without holding the shared connection for longer than one short step:
// a database in incremental auto-vacuum releases them kVacuumStepPages at a time, once they are a tenth of the file
// or more; any other one is vacuumed whole only while that is quick (at most kQuickVacuumBytes) and a third of it is
// free. Either way the file stays within about 1.5 times its live pages.
base::Status Cleaner::compact(const base::Context& ctx, db::DB& d, std::string_view name) {
    const auto read = [&](std::string_view pragma, int64_t& out) { return d.Get(ctx, pragma, {}, out); };
    int64_t mode = 0, pages = 0, freePages = 0, pageSize = 0;
    SV_TRY(read("PRAGMA auto_vacuum", mode));
    SV_TRY(read("PRAGMA page_count", pages));
    SV_TRY(read("PRAGMA freelist_count", freePages));
    SV_TRY(read("PRAGMA page_size", pageSize));
    const auto fields = [&] {
        return log::Fields{log::String("db", std::string(name)), log::Int("pages", pages),
                           log::Int("freePages", freePages)};
    };
    if (mode == kIncrementalVacuum) {
        if (freePages * 10 < pages) return base::Ok();
        logger_.Info("releasing free pages", fields());
        while (freePages > 0 && !ctx.Done()) {
            if (auto r = d.Exec(ctx, fmt::format("PRAGMA incremental_vacuum({})", kVacuumStepPages)); !r) {
                return base::Fail(r.error());
            }
            SV_TRY(read("PRAGMA freelist_count", freePages));
            // Between the steps the connection is free for the stores.
            (void)ctx.WaitFor(kVacuumPause);
        }
        return base::Ok();
    }
    if (freePages * 3 < pages) return base::Ok();
    if ((pages - freePages) * pageSize > kQuickVacuumBytes) {
        logger_.Warn("vacuum skipped: the database is too large to vacuum without holding up its writers", fields());
        return base::Ok();
    }
    if (auto r = d.Exec(ctx, "VACUUM"); !r) return base::Fail(r.error());
    return base::Ok();
}

// ---- the process ----

void PrepareAndRun(const base::Context& root) {
    sentry::WithCapturePanic([&] {
        const config::CleanerConfig section = config::Instance().Cleaner;
        // 24h / 0 divides by zero and a negative interval spins.
        if (section.Interval <= nanoseconds::zero()) {
            log::Instance().Fatal("cleaner interval must be positive", {log::Duration("interval", section.Interval)});
        }
        NewCleaner(section).Run(root);
    });
}

}  // namespace sv::cleaner
