#pragma once
// The connection string of a database file and the underscore options our own layer applies on every connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::db {

// Read-write-create, WAL journal, synchronous NORMAL, BEGIN IMMEDIATE, 5000 ms busy timeout.
inline constexpr std::string_view kDefaultConnSuffix =
    "?mode=rwc&_journal_mode=WAL&_synchronous=1&_txlock=immediate&_busy_timeout=5000";

// How a transaction begins: BEGIN, BEGIN IMMEDIATE or BEGIN EXCLUSIVE.
enum class TxLock { Deferred, Immediate, Exclusive };

struct ConnOptions {
    // What sqlite3_open_v2 gets (with SQLITE_OPEN_URI): "file:" + the escaped path + the suffix as given.
    std::string uri;
    int busyTimeoutMs = 5000;                // _busy_timeout (alias _timeout)
    std::optional<std::string> journalMode;  // _journal_mode (alias _journal); unset leaves the file's own mode
    std::string synchronous = "NORMAL";      // _synchronous (alias _sync): OFF, NORMAL, FULL or EXTRA
    TxLock txLock = TxLock::Deferred;        // _txlock: deferred, immediate or exclusive
    bool queryOnly = false;                  // set on the read connections of a pool, never from the suffix
};

// Parses `suffix` (normally starting with "?"; empty means kDefaultConnSuffix). A configured suffix replaces the
// whole default, so "?mode=rwc" alone gives a rollback journal and deferred transactions. Options other than the
// underscore ones reach SQLite unchanged inside the URI. An option value that is not understood fails
// ("invalid _txlock: \"x\"").
[[nodiscard]] base::Result<ConnOptions> ParseConnString(std::string_view path, std::string_view suffix);

// The pages a pool connection may keep in memory: the index pages a group of held-message saves dirties (random
// message ids spread them over every email_id index) fit without spilling to the WAL before the commit.
inline constexpr int kCacheKiB = 32 * 1024;

// A WAL file larger than this is truncated by the checkpointer once its database is idle. Not a journal_size_limit:
// that truncation runs in the commit that starts the WAL again, and at the WAL's bound each such commit waited
// about 1 ms a MiB (store and verdict p99 at half load 8 -> 520 ms and 1 -> 86 ms).
inline constexpr int64_t kWalKeepBytes = 64 * 1024 * 1024;

// The PRAGMA statements every pool connection runs once opened, in order: the suffix's journal mode (when given)
// and synchronous level, then temp_store MEMORY (a savepoint's journal would otherwise be a file created, written
// and removed per transaction) and the page cache of kCacheKiB; last, query_only on a read connection.
std::vector<std::string> ConnPragmas(const ConnOptions& o);

// The SQL that begins a transaction under `lock`.
std::string_view BeginStatement(TxLock lock);

}  // namespace sv::db
