#include "db/conn_options.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/creates_file.h"
#include "db/db_testing.h"
#include "db/sql.h"
#include "testing/status.h"

namespace sv::db {
namespace {

struct SuffixCase {
    std::string suffix;
    std::string uri;
    // Without a value the suffix asked for no journal mode. The other settings always have a
    // value: NORMAL, Deferred and 5000 when the suffix does not name them.
    std::optional<std::string> journal;
    std::string synchronous;
    TxLock lock;
    int busyMs;
};

// The suffix goes into the URI unchanged while its options are read on the side. Numbers and names
// mean the same, so _synchronous=1 is NORMAL; short forms such as _sync work too, and the last of
// repeated options wins: extra followed by 2 gives FULL.
TEST(ConnString, SuffixOptions) {
    const std::string d = "?mode=rwc&_journal_mode=WAL&_synchronous=1&_txlock=immediate&_busy_timeout=5000";
    const SuffixCase cases[] = {
        // no suffix configured: the default one
        {"", "file:/r/q.db" + d, "WAL", "NORMAL", TxLock::Immediate, 5000},
        {d, "file:/r/q.db" + d, "WAL", "NORMAL", TxLock::Immediate, 5000},
        // a configured suffix replaces the whole default
        {"?mode=rwc", "file:/r/q.db?mode=rwc", std::nullopt, "NORMAL", TxLock::Deferred, 5000},
        {"?_txlock=exclusive&_busy_timeout=50&_synchronous=FULL&_journal_mode=delete",
         "file:/r/q.db?_txlock=exclusive&_busy_timeout=50&_synchronous=FULL&_journal_mode=delete", "DELETE", "FULL",
         TxLock::Exclusive, 50},
        {"?_journal=truncate&_sync=0&_timeout=7&_txlock=deferred",
         "file:/r/q.db?_journal=truncate&_sync=0&_timeout=7&_txlock=deferred", "TRUNCATE", "OFF", TxLock::Deferred, 7},
        {"?_synchronous=extra&_synchronous=2", "file:/r/q.db?_synchronous=extra&_synchronous=2", std::nullopt, "FULL",
         TxLock::Deferred, 5000},
        // escapes are decoded, unknown and valueless options pass through to SQLite untouched
        {"?_journal_mode=W%41L&cache=shared&&x", "file:/r/q.db?_journal_mode=W%41L&cache=shared&&x", "WAL", "NORMAL",
         TxLock::Deferred, 5000},
        // no "?": nothing is an option
        {"_txlock=immediate", "file:/r/q.db_txlock=immediate", std::nullopt, "NORMAL", TxLock::Deferred, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        auto o = ParseConnString("/r/q.db", c.suffix);
        SV_ASSERT_OK(o);
        EXPECT_EQ(o->uri, c.uri);
        EXPECT_EQ(o->journalMode, c.journal);
        EXPECT_EQ(o->synchronous, c.synchronous);
        EXPECT_EQ(o->txLock, c.lock);
        EXPECT_EQ(o->busyTimeoutMs, c.busyMs);
    }
}

// A bad value fails the parse instead of falling back to a default. Level 4 is one past SQLite's
// highest, EXTRA, which is 3, and the timeout takes a bare number of milliseconds, so a unit or an
// empty value is refused.
TEST(ConnString, BadOptionValuesFail) {
    const std::pair<std::string, std::string> cases[] = {
        {"?_txlock=sometimes", "invalid _txlock: \"sometimes\""},
        {"?_journal_mode=fast", "invalid _journal_mode: \"fast\""},
        {"?_synchronous=4", "invalid _synchronous: \"4\""},
        {"?_busy_timeout=5s", "invalid _busy_timeout: \"5s\""},
        {"?_busy_timeout=", "invalid _busy_timeout: \"\""},
    };
    for (const auto& [suffix, text] : cases) {
        auto o = ParseConnString("/r/q.db", suffix);
        ASSERT_FALSE(o) << suffix;
        EXPECT_EQ(o.error().Text(), text);
    }
}

// In a URI a question mark starts the options, a hash the fragment and a percent sign an escape.
// In the path they become %3F, %23 and %25, while the suffix keeps its own question mark.
TEST(ConnString, PathCharactersThatWouldEndTheFileNameAreEscaped) {
    auto o = ParseConnString("/r/a?b#c%d.db", "?mode=rwc");
    SV_ASSERT_OK(o);
    EXPECT_EQ(o->uri, "file:/r/a%3Fb%23c%25d.db?mode=rwc");

    testing::TempDir dir;
    // Left as it is, %41 would be decoded to the letter A and the name cut at the question mark.
    // Finding the file under its literal name shows that the escaping is undone exactly once.
    const std::string odd = dir.file("odd?name#1%41.db");
    auto db = DB::Open(odd, "?mode=rwc");
    SV_ASSERT_OK(db);
    SV_ASSERT_OK(db->Exec({}, "CREATE TABLE t (a)"));
    (void)db->Close();
    EXPECT_TRUE(std::filesystem::exists(odd));
}

// SQLite's plain BEGIN is already deferred, so that mode needs no keyword.
TEST(ConnString, BeginStatements) {
    EXPECT_EQ(BeginStatement(TxLock::Deferred), "BEGIN");
    EXPECT_EQ(BeginStatement(TxLock::Immediate), "BEGIN IMMEDIATE");
    EXPECT_EQ(BeginStatement(TxLock::Exclusive), "BEGIN EXCLUSIVE");
}

std::string pragma(DB& db, const std::string& name) {
    std::string v;
    auto st = db.Get({}, "PRAGMA " + name, {}, v);
    SV_EXPECT_OK(st);
    return v;
}

TEST(ConnString, OptionsReachEveryConnection) {
    testing::TempDir dir;
    {
        auto db = DB::Open(dir.file("default.db"));
        SV_ASSERT_OK(db);
        // Leaves room for the second connection that is needed once the transaction below holds
        // the first.
        db->SetMaxOpenConns(2);
        EXPECT_EQ(pragma(*db, "journal_mode"), "wal");
        EXPECT_EQ(pragma(*db, "synchronous"), "1");
        EXPECT_EQ(pragma(*db, "foreign_keys"), "0");
        EXPECT_EQ(pragma(*db, "temp_store"), "2");
        // A negative cache_size is a size in KiB; a positive one would count pages.
        EXPECT_EQ(pragma(*db, "cache_size"), std::to_string(-kCacheKiB));
        // no size limit: its truncation would run inside the commit that starts the WAL again
        EXPECT_EQ(pragma(*db, "journal_size_limit"), "-1");
        // a second connection, opened while the first is busy, gets the same settings
        auto tx = db->Begin({});
        SV_ASSERT_OK(tx);
        // The transaction keeps its connection to itself, so these reads go through the other one.
        EXPECT_EQ(pragma(*db, "synchronous"), "1");
        EXPECT_EQ(pragma(*db, "temp_store"), "2");
        EXPECT_EQ(pragma(*db, "cache_size"), std::to_string(-kCacheKiB));
        EXPECT_EQ(pragma(*db, "journal_size_limit"), "-1");
        EXPECT_EQ(db->OpenConnections(), 2);
    }
    {
        auto db = DB::Open(dir.file("plain.db"), "?mode=rwc");
        SV_ASSERT_OK(db);
        EXPECT_EQ(pragma(*db, "journal_mode"), "delete");
        // SQLite's usual default is FULL, or 2, so the 1 shows that NORMAL is set even when the
        // suffix does not mention it.
        EXPECT_EQ(pragma(*db, "synchronous"), "1");
        EXPECT_EQ(pragma(*db, "temp_store"), "2");
    }
    {
        auto db = DB::Open(dir.file("full.db"), "?_synchronous=FULL&_journal_mode=truncate");
        SV_ASSERT_OK(db);
        EXPECT_EQ(pragma(*db, "journal_mode"), "truncate");
        EXPECT_EQ(pragma(*db, "synchronous"), "2");
    }
}

// Two separate DB objects on one file stand for two independent writers. Timeouts of 1 ms make a
// lost race for the lock fail almost at once.
TEST(ConnString, TxLockDecidesWhenTheWriteLockIsTaken) {
    testing::TempDir dir;
    const std::string path = dir.file("lock.db");
    // immediate: the second BEGIN waits for the first one's lock and, with a tiny timeout, fails
    {
        auto a = DB::Open(path, "?_journal_mode=WAL&_txlock=immediate&_busy_timeout=1");
        auto b = DB::Open(path, "?_journal_mode=WAL&_txlock=immediate&_busy_timeout=1");
        ASSERT_TRUE(a && b);
        auto ta = a->Begin({});
        SV_ASSERT_OK(ta);
        // BEGIN IMMEDIATE takes the write lock before any statement runs, and a WAL database has
        // just one, so this fails although neither side has written.
        auto tb = b->Begin({});
        ASSERT_FALSE(tb);
        EXPECT_EQ(tb.error().Text(), "database is locked");
    }
    // deferred: both begin; only writing takes the lock
    {
        auto a = DB::Open(path, "?_txlock=deferred&_busy_timeout=1");
        // Names no lock mode and gets the deferred one, like the side that asks for it.
        auto b = DB::Open(path, "?_busy_timeout=1");
        ASSERT_TRUE(a && b);
        auto ta = a->Begin({});
        auto tb = b->Begin({});
        ASSERT_TRUE(ta && tb);
    }
}

// The lock is held for about 100 ms against a timeout of 5000 ms, so the second insert has ample
// time to get through.
TEST(ConnString, BusyTimeoutWaitsForTheLock) {
    testing::TempDir dir;
    const std::string path = dir.file("busy.db");
    auto a = DB::Open(path, "?_journal_mode=WAL&_txlock=immediate&_busy_timeout=5000");
    auto b = DB::Open(path, "?_journal_mode=WAL&_txlock=immediate&_busy_timeout=5000");
    ASSERT_TRUE(a && b);
    SV_ASSERT_OK(a->Exec({}, "CREATE TABLE t (v)"));
    auto ta = a->Begin({});
    SV_ASSERT_OK(ta);
    SV_ASSERT_OK(ta->Exec({}, "INSERT INTO t VALUES (1)"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SV_EXPECT_OK(ta->Commit());
    });
    // waits for the commit instead of failing at once
    auto r = b->Exec({}, "INSERT INTO t VALUES (2)");
    // Comes before the check, because an early return from the test would destroy a thread that is
    // still joinable and end the whole process.
    releaser.join();
    SV_ASSERT_OK(r);
    int64_t n = 0;
    SV_ASSERT_OK(b->Get({}, "SELECT count(*) FROM t", {}, n));
    EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace sv::db

namespace sv::db {
namespace {

// The default suffix makes the first transaction take the write lock at BEGIN, and it keeps it to
// the end of the test. Both the plain statement and Begin must give the context's error, not
// SQLite's.
TEST(ConnString, ContextEndsTheWaitForALock) {
    testing::TempDir dir;
    const std::string path = dir.file("busy.db");
    auto a = DB::Open(path);
    auto b = DB::Open(path);
    ASSERT_TRUE(a && b);
    SV_ASSERT_OK(a->Exec({}, "CREATE TABLE t (v)"));
    auto ta = a->Begin({});
    SV_ASSERT_OK(ta);
    // the 5000 ms busy timeout would give "database is locked"; the deadline comes first
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    auto r = b->Exec(ctx, "INSERT INTO t VALUES (2)");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded())) << r.error().Text();
    // The deadline has already passed here, so this covers a context that has ended before the
    // call.
    auto tb = b->Begin(ctx);
    ASSERT_FALSE(tb);
    EXPECT_TRUE(base::Is(tb.error(), base::ErrDeadlineExceeded()));
}

// The last mode counts, option names and values are decoded first, so m%6Fde=r%77c reads as
// mode=rwc, and anything after a hash is no longer an option.
TEST(CreatesFileTest, OnlyAMissingModeOrTheLastModeRwcCreates) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"?_journal_mode=WAL", true},
        {"?mode=rwc&_txlock=immediate", true},
        {"?mode=ro", false},
        {"?mode=rw&_busy_timeout=1", false},
        {"?mode=memory", false},
        {"?mode=rwc&mode=ro", false},
        {"?mode=ro&mode=rwc", true},
        {"?m%6Fde=r%77c", true},
        {"?mode=ro#x&mode=rwc", false},
    };
    for (const auto& [suffix, want] : cases) EXPECT_EQ(CreatesFile(suffix), want) << suffix;
}

}  // namespace
}  // namespace sv::db
