#pragma once
// The quarantine cleaner: keeps held messages within their time to live and the accounts' quotas, prunes old
// statistics and empty directories of the storage tree, and compacts both databases.
//
//   auto c = cleaner::NewCleaner(config::Instance().Cleaner);
//   c.Run(rootCtx);   // until rootCtx ends; a cycle under way then runs to its end
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/walk.h"
#include "config/config.h"
#include "db/sql.h"
#include "log/log.h"
#include "models/account.h"
#include "models/email.h"
#include "models/email_direction.h"
#include "models/email_params.h"
#include "stat/metrics/cleaner_stat.h"

namespace sv::cleaner {

inline constexpr int64_t kDefaultAvgMailSize = 51200;
inline constexpr int64_t kDefaultBatchSize = 50;
inline constexpr std::chrono::nanoseconds kDefaultOptimizeDBInterval = std::chrono::hours(4);
inline constexpr std::chrono::nanoseconds kFirstOptimizeDelay = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kMaxFirstCycleDelay = std::chrono::seconds(10);
inline constexpr int kQuotaIterations = 10;
// At or below this half-excess an account never fails its quota cleaning.
inline constexpr int64_t kTolerableHalfExcess = 20971520;
inline constexpr int kTolerableFailedBatches = 10;
// How long one delete batch may hold the quarantine's connection: a store waits for at most about one batch, so a
// batch that takes longer is followed by smaller ones (never more than the configured batch size).
inline constexpr std::chrono::milliseconds kDefaultBatchTime{5};
// The optimisation's bounds: pages released per incremental-vacuum step, the pause between steps, and the largest
// live size that a full VACUUM may rewrite (it holds the database's one connection while it runs).
inline constexpr int64_t kVacuumStepPages = 512;
inline constexpr std::chrono::milliseconds kVacuumPause{20};
inline constexpr int64_t kQuickVacuumBytes = 8 << 20;
inline constexpr int64_t kIncrementalVacuum = 2;
// A WAL of this many pages or more is copied by the checkpoint thread before the TRUNCATE checkpoint runs; a WAL
// file larger than kQuickTruncateWALBytes is not truncated (its blocks take the file system about 1 ms a MiB to
// free, all that time holding the connection): SQLite writes it again from its start.
inline constexpr int kTruncateCatchUpPages = 256;
inline constexpr int64_t kQuickTruncateWALBytes = 64 << 20;

// One row of the expiry query. HasAccount: the message has an ea row whose account has an ast row.
struct emailIdToAccount {
    std::string EmailID;
    std::string AccountName;
    bool HasAccount = false;
};

// The pieces of other parts that a cycle calls, and the clock it paces itself by. NewCleaner gives every empty
// member the process's own.
struct CleanerDeps {
    std::function<base::Result<std::vector<models::Account>>(models::EmailDirection, double)> accountsToClean;
    std::function<base::Result<models::EmailResponse>(models::EmailParams)> selectEmails;
    std::function<base::Status(const models::Emails&)> deleteEmails;

    std::function<base::Status(const base::Context&)> cleanActivityMonitorTables;
    std::function<base::Status(const base::Context&)> cleanExpiredWhiteBlackListRecords;
    std::function<base::Status(const base::Context&)> cleanExpiredReleasesStatsRecords;
    std::function<base::Status()> cleanIncomingStats;

    stat::metrics::CleanerStat* metric = nullptr;
    std::function<db::DB&()> quarantineDB;
    std::function<db::DB&()> amDB;
    // Never removed by the folder step, even when empty (a storage root ending in "/" holds it).
    std::string spoolDir;

    // The monotonic clock and a wait until a point of it that gives false when the context ended first.
    std::function<base::Clock::time_point()> now;
    std::function<bool(const base::Context&, base::Clock::time_point)> waitUntil;
    // The time a delete batch is sized for (see BatchSizer); zero or less gives kDefaultBatchTime.
    std::chrono::nanoseconds batchTime{0};
};

// The size of the next delete batch: as many messages as the last batch deleted in the batch time, at least one,
// at most twice the last batch and never more than the configured size.
class BatchSizer {
public:
    BatchSizer(int64_t most, std::chrono::nanoseconds batchTime);
    size_t Next() const { return next_; }
    void Took(size_t messages, std::chrono::nanoseconds elapsed);

private:
    size_t most_;
    size_t next_;
    std::chrono::nanoseconds batchTime_;
};

class Cleaner {
public:
    Cleaner(config::CleanerConfig section, CleanerDeps deps);

    // Runs cycles and optimisations, one at a time, until ctx ends. Each timer is re-armed once its work ended.
    void Run(const base::Context& ctx);

    // One cleaning cycle, every step whatever the others did.
    void cycle(const base::Context& ctx);

    base::Status clean(models::EmailDirection direction);
    // (messages removed, bytes cleared, failure)
    std::tuple<int64_t, int64_t, std::optional<base::Error>> cleanAccount(const models::Account& account,
                                                                          models::EmailDirection direction);
    std::tuple<int64_t, int64_t, std::optional<base::Error>> realClean(const std::vector<models::Email>& emails,
                                                                       int64_t delta);
    base::Status cleanOldQuarantineEntries();
    base::Status cleanByIds(const std::vector<emailIdToAccount>& rows);
    base::Status cleanEmptyFolders();
    base::Status walkFn(const std::string& path, const base::FileInfo* info, const base::Error* err);
    base::Status optimizeDB(const base::Context& ctx);
    base::Status compact(const base::Context& ctx, db::DB& d, std::string_view name);

    const std::string& RootDir() const { return rootDir_; }
    double Factor() const { return factor_; }
    std::chrono::nanoseconds Interval() const { return interval_; }
    std::chrono::nanoseconds OptimizeDBInterval() const { return optimizeDBInterval_; }
    int64_t CleanFoldersOnIteration() const { return cleanFoldersOnIteration_; }
    int64_t AvgMailSize() const { return avgMailSize_; }
    int64_t TTLHours() const { return ttlHours_; }
    int64_t BatchSize() const { return batchSize_; }
    // The shorter of the interval and 10 seconds.
    std::chrono::nanoseconds FirstCycleDelay() const;

private:
    void catchUpWAL();

    std::string rootDir_;
    double factor_;
    std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds optimizeDBInterval_;
    int64_t cleanFoldersOnIteration_;
    int64_t avgMailSize_;
    int64_t ttlHours_;
    int64_t batchSize_;
    log::Logger logger_;
    CleanerDeps deps_;
    int64_t folderCounter_ = 0;  // cycles since the last folder step
    // The accounts of this cycle whose quota is below zero, left untrimmed, and the lowest such quota.
    struct {
        std::set<std::string> accounts;
        int64_t lowest = 0;
    } belowZero_;
};

// Copies the section, with the fallbacks: average size below 1 gives 51200, batch size below 1 gives 50, an
// optimisation interval of 0 or less 4 hours; folder step every 24h / Interval cycles (0: every cycle).
Cleaner NewCleaner(config::CleanerConfig section, CleanerDeps deps = {});

// The "cleaner" process: refuses a non-positive Cleaner.Interval (fatal, exit 1), then runs the cleaner of the
// configuration on root until it ends. A panic is reported before it goes on.
void PrepareAndRun(const base::Context& root);

}  // namespace sv::cleaner
