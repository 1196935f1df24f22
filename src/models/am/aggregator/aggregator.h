#pragma once
// Folding raw counters into hourly and daily tables, and the retention clean-ups of the activity-monitor database.
//
//   cron jobs:   {"dailyAggregation", aggregator::RunDailyAggregation}, {"hourlyAggregation",
//   aggregator::RunHourlyAggregation} cleaner:     aggregator::CleanActivityMonitorTables(ctx);
//   aggregator::CleanExpiredWhiteBlackListRecords(ctx);
//
// Every "now" is the model clock (models::am::Now), bound as a value. Each fold transaction runs under a 1200 s
// deadline derived from the caller's context: a stop or the deadline interrupts SQLite and rolls back.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "db/sql.h"

namespace sv::models::am::aggregator {

inline constexpr std::chrono::seconds kAggregationTimeout{1200};
// Rows of one fold batch (one write transaction, 250 unless set); an object with more rows is still one batch.
int64_t FoldBatchRows();
void SetFoldBatchRowsForTesting(int64_t rows);  // <= 0: back to 250

// foldHourly(ctx, -1).
[[nodiscard]] base::Status RunHourlyAggregation(const base::Context& ctx);

// Folds the so_stats rows before the start of the UTC hour of now + hourOffset hours into the hourly tables (insert
// or ignore), then deletes the raw rows before the start of the previous UTC hour. A failed fold rolls back and
// returns "failed to aggregate stat by hour for %s/%s: %w"; a failed clean-up or commit gives
// "hourly aggregation failed, errors: %s".
[[nodiscard]] base::Status foldHourly(const base::Context& ctx, int hourOffset);

// The hourly pass (offset 0 in UTC hour 0, else -1), then in a second transaction the daily fold and the trimming
// of daily, hourly and raw rows. The daily-statistics cache is emptied on every way out. Failed clean-ups and the
// commit are collected: "daily aggregation failed, errors: %s".
[[nodiscard]] base::Status RunDailyAggregation(const base::Context& ctx);

// The hourly fold (foldHourly at `now`) and the daily run as the plain statements they stand for: one transaction
// over every row (the daily run two: the hourly pass, then the daily pass), no batches, sums that fail past 64 bits
// where sv_sum saturates. A script for sqlite3_exec; what the batched folds leave, uninterrupted.
std::string HourlyAggregationPlain(int64_t now, int hourOffset);
std::string DailyAggregationPlain(int64_t now);

// In one transaction: so_stats rows older than 97200 s, so_rate_limited rows older than 3600 s. Errors
// "failed to start transaction to clean am records: %w", "failed to clean %s: %w",
// "failed to commit transaction to clean am tables: %w".
[[nodiscard]] base::Status CleanActivityMonitorTables(const base::Context& ctx);

// Deletes the table's rows with timestamp < now - seconds on tx: (deleted rows, ok), or (-1, the failure
// "failed to clean old records from %s table: %w"). The table name comes from the fixed retention rules only.
std::pair<int64_t, base::Status> CleanOldRecords(const base::Context& ctx, db::Querier& tx, const std::string& table,
                                                 int64_t seconds);

// Deletes the so_white_black_list rows whose expiry is before now, in one transaction, logging the count at debug
// level; failures come back unchanged.
[[nodiscard]] base::Status CleanExpiredWhiteBlackListRecords(const base::Context& ctx);

}  // namespace sv::models::am::aggregator
