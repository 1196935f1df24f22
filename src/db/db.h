#pragma once
// The process's two databases: the quarantine database and the activity-monitor database.
//
// Start-up (the `run` and `release` commands):
//   if (auto st = db::Init(config::Instance().Storage); !st) { ... "failed to init DB connection" ... }
//   ... start the processes, wait for all of them to return ...
//   db::Close();   // only after the processes: a release or a store in flight still finishes its transaction
//
// Everything else reaches the databases through the accessors (see db/sql.h for the calls):
//   auto st = db::QuarantineDB().Exec(ctx, "DELETE FROM releases_stats WHERE release_time < ?", {cutoff});
//   auto tx = db::AMDB().Begin(ctx);
//
// Nothing closes the databases on its own; after Close() every new call on either handle fails with
// ErrDBClosed() ("sql: database is closed").
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "db/migrate.h"
#include "db/sql.h"

namespace sv::db {

// Opens and migrates both databases (the activity-monitor one first), then makes them the process's handles. Files:
// Storage.RootDir joined with QuarantineIndexName / ActivityMonitorIndexName; their directories are created. While
// the quarantine files run on a database at version 21 or lower, the activity-monitor file is attached to the
// quarantine connection as "amDB". A handle pair left by an earlier Init is closed first. On failure nothing is
// kept (the accessors give closed handles) and the error is returned, e.g. "migrations for am failed: ...".
[[nodiscard]] base::Status Init(const config::StorageConfig& storage);
// The same with given migration sets in place of the embedded ones.
[[nodiscard]] base::Status Init(const config::StorageConfig& storage, const MigrationSet& am,
                                const MigrationSet& quarantine);

// The handles. Before a successful Init, and after Close, they are closed handles on which every call fails.
DB& QuarantineDB();
DB& AMDB();

// Closes both handles (quarantine first), logging "quarantine DB connection has been closed" and
// "activity monitor DB connection has been closed". A second call does nothing.
void Close();
bool IsClosed();

// The database files as Init forms them ("" only when the root and the index name are both empty).
std::string QuarantineDBPath(const config::StorageConfig& storage);
std::string AMDBPath(const config::StorageConfig& storage);

// Logs "operation result" at debug level with "operation", "rowsAffected" (-1 when unknown) and "tableName", only
// when the configured Logger.Level is exactly "debug". A null or failed result logs nothing.
void LogRowsAffected(const ExecResult* result, std::string_view tableName, std::string_view operation);
void LogRowsAffected(const base::Result<ExecResult>& result, std::string_view tableName, std::string_view operation);

}  // namespace sv::db
