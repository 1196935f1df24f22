#pragma once
// The schema-migration runner: numbered SQL files applied in order, each recorded in a version table.
//
// A set's version table (goose_db_version, or am_goose_db_version for the set "am") has the columns id, version_id,
// is_applied, tstamp; it is created on first use with the row (0, 1). Every file whose version is above the applied
// version (the largest version_id with is_applied = 1) runs in ascending order, in its own transaction together
// with its row (version, 1); the run stops at the first failing file, whose statements are rolled back and which
// leaves no row. Only the "-- +goose Up" section of a file runs (the whole file when it has no annotation); a
// "-- +goose Down" line ends it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "db/scan_progress.h"
#include "db/sql.h"
#include "log/log.h"

namespace sv::db {

struct Migration {
    int64_t version = 0;
    std::string name;  // the file's base name, "0009_eh_add_reasons.sql"
    std::string sql;   // the file's whole text
};

struct MigrationSet {
    std::string name;  // "quarantine" or "am"
    std::vector<Migration> files;
};

// The files compiled into the program: "quarantine" from migrations/quarantine, "am" from migrations/am, in
// version order. Any other name gives an empty set.
const MigrationSet& EmbeddedMigrations(std::string_view setName);

// "am_goose_db_version" for the set "am", "goose_db_version" for every other set.
std::string VersionTableName(std::string_view setName);

// The version of a file's name: the number before the first "_" ("0009_x.sql" -> 9).
[[nodiscard]] base::Result<int64_t> VersionFromFileName(std::string_view name);

// Applies the pending files of the embedded set `setName`; depth is 0 on the first call.
[[nodiscard]] base::Status Migrate(DB& db, std::string_view setName, int depth = 0);
// The same over a given set (tests pass small fixture sets).
[[nodiscard]] base::Status Migrate(DB& db, const MigrationSet& set, int depth = 0);

// While it lives, the temporary data of `db` (a statement's sorts, temporary tables, VACUUM's copy of the file) is
// kept in files (with a page cache of 128 MiB) instead of in memory; then in memory again. For
// the work of the start on a database of one connection: the migrations and the conversion to incremental vacuum.
class TempOnDisk {
public:
    explicit TempOnDisk(DB& db);
    ~TempOnDisk();
    TempOnDisk(const TempOnDisk&) = delete;
    TempOnDisk& operator=(const TempOnDisk&) = delete;

private:
    DB& db_;
};

// While it lives, `message` with `fields` and "elapsed" (the time so far) is logged every 5 s from a thread of its
// own: the start's long work (a file of migrations, the conversion to incremental vacuum) shows it is working.
// With `scan`, while a statement with a full scan runs, "rows" (the rows read so far) and, when known, "of" (the
// rows of what it reads) come before "elapsed". `mu_` guards `done_`, which the destructor sets for that thread.
class ProgressLines {
public:
    ProgressLines(log::Logger l, std::string message, log::Fields fields, const ScanProgress* scan = nullptr);
    ~ProgressLines();
    ProgressLines(const ProgressLines&) = delete;
    ProgressLines& operator=(const ProgressLines&) = delete;

private:
    base::Mutex mu_;
    std::condition_variable cv_;
    bool done_ GUARDED_BY(mu_) = false;
    std::thread thread_;  // last: it starts once the others are there
};

// The interval of every ProgressLines (a test shortens it).
void SetProgressIntervalForTest(std::chrono::milliseconds every);

// The applied version of the quarantine database; 0 with the warning "failed to get version" when the table or
// its rows are missing.
int64_t QuarantineVersion(DB& db);

// The applied version recorded in `table`, without creating anything.
[[nodiscard]] base::Result<int64_t> AppliedVersion(DB& db, std::string_view table);

}  // namespace sv::db
