/*
 * Drives a SQLite database handle against real files and checks results, error texts and who holds
 * a connection when. The fixture opens a fresh file with one table t, and the tests write through
 * the handle or a transaction, then look again through count, names or a second handle. By default
 * the handle has one write connection, so an open transaction, cursor or hold makes another call
 * on the same thread fail, while a call from another thread waits. That is why the tests end a
 * transaction before counting through the handle, and use other threads or a second handle to look
 * in while it runs. Short timed waits show that a thread is still blocked, and long ones turn a
 * hang into a failure.
 */
#include "db/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "db/db_testing.h"
#include "testing/status.h"

namespace sv::db {
namespace {

using namespace std::chrono_literals;

// A recursive count that runs for minutes unless something stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT max(x) FROM c";

class SqlTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp makes GoogleTest skip the test body, so db() is not reached with
    // an empty db_.
    void SetUp() override {
        auto d = DB::Open(dir_.file("t.db"));
        SV_ASSERT_OK(d);
        db_.emplace(std::move(*d));
        SV_ASSERT_OK(
            db().Exec({}, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, size INT, ratio REAL, data BLOB)"));
    }
    DB& db() { return *db_; }
    // The condition is pasted into the SQL text, and the default "1" is true for each row, so it
    // counts the whole table. The query needs a connection of the handle given: on a handle
    // limited to one, a transaction or cursor open on this thread makes it fail.
    int64_t count(DB& d, const std::string& where = "1") {
        // Starts at -1 so that a query that failed cannot pass for a count of 0.
        int64_t n = -1;
        auto st = d.Get({}, "SELECT count(*) FROM t WHERE " + where, {}, n);
        SV_EXPECT_OK(st);
        return n;
    }
    // The names of t in insertion order, each followed by a blank.
    std::string names() {
        // Returning row.Err() hands a failed read, such as a NULL name, to ForEach, so it shows in
        // the status and not as a gap in the string.
        std::string order;
        auto st = db().ForEach({}, "SELECT name FROM t ORDER BY id", {}, [&](const Row& row) {
            order += row.Text(0) + " ";
            return row.Err();
        });
        SV_EXPECT_OK(st);
        return order;
    }
    // A second handle on the same file, to look from outside.
    DB other() {
        // The second handle has connections of its own. It therefore sees committed rows alone,
        // and it can be used on a thread whose transaction occupies the connection of db().
        auto d = DB::Open(dir_.file("t.db"));
        SV_EXPECT_OK(d);
        return std::move(*d);
    }

    // Declared before db_, so that it is destroyed after it: the handle lets go of its files
    // before the directory object goes.
    testing::TempDir dir_;
    std::optional<DB> db_;
};

TEST_F(SqlTest, BoundValuesRoundTrip) {
    // An empty optional binds as NULL and a filled one as its value. Both are needed for the
    // second insert below.
    std::optional<int64_t> none;
    std::optional<std::string> label = "x";
    // The values are picked to break a careless binding: quotes and a semicolon that would end
    // pasted SQL, a number beyond 32 bits, and a blob with a zero byte inside, built with its
    // length of 3 because a plain C string would stop after "a".
    auto r = db().Exec({}, "INSERT INTO t (name, size, ratio, data) VALUES (?, ?, ?, ?)",
                       {"it's \"quoted\"; DROP TABLE t", int64_t{1} << 40, 0.25, Blob{std::string("a\0b", 3)}});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->rowsAffected, 1);
    EXPECT_EQ(r->lastInsertId, 1);
    r = db().Exec({}, "INSERT INTO t (name, size, ratio, data) VALUES (?, ?, ?, ?)", {label, none, true, nullptr});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->lastInsertId, 2);

    std::string name;
    int64_t size = 0;
    double ratio = 0;
    std::string data;
    SV_ASSERT_OK(db().QueryRow({}, "SELECT name, size, ratio, data FROM t WHERE id = ?", {1}, [&](const Row& row) {
        name = row.Text(0);
        size = row.Int64(1);
        ratio = row.Float64(2);
        data = row.Bytes(3);
        return row.Err();
    }));
    EXPECT_EQ(name, "it's \"quoted\"; DROP TABLE t");
    EXPECT_EQ(size, int64_t{1} << 40);
    EXPECT_EQ(ratio, 0.25);
    EXPECT_EQ(data, std::string("a\0b", 3));

    // The nullable targets s2 and d2 start with values, so reading a NULL has to clear them. Left
    // untouched, 7 and "set" would fail the checks.
    std::optional<std::string> n2;
    std::optional<int> s2 = 7;
    bool flag = false;
    std::optional<std::string> d2 = "set";
    SV_ASSERT_OK(db().Get({}, "SELECT name, size, ratio, data FROM t WHERE id = 2", {}, n2, s2, flag, d2));
    EXPECT_EQ(n2, "x");
    EXPECT_EQ(s2, std::nullopt);
    // The true bound to the REAL column ratio is stored as the number 1, and reading it into a
    // bool gives true again.
    EXPECT_TRUE(flag);
    EXPECT_EQ(d2, std::nullopt);

    // Both rows have an id above 0, so two are changed. The arguments are used in the order of the
    // question marks: 5 is the size and 0 the bound for id.
    r = db().Exec({}, "UPDATE t SET size = ? WHERE id > ?", {5, 0});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->rowsAffected, 2);
}

TEST_F(SqlTest, ArgumentCountMustMatch) {
    // One value too many is refused before the insert takes effect, which the count of 0 at the
    // end confirms. The ForEach below covers one value too few.
    auto r = db().Exec({}, "INSERT INTO t (name) VALUES (?)", {"a", "b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sql: expected 1 arguments, got 2");
    auto st = db().ForEach({}, "SELECT * FROM t WHERE id = ? AND name = ?", {1}, [](const Row&) { return base::Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sql: expected 2 arguments, got 1");
    EXPECT_EQ(count(db()), 0);
}

TEST_F(SqlTest, ExecRunsEveryStatementOfAText) {
    // The arguments are dealt out over the statements in order: the first takes "a", the second
    // "b" and 2. The trailing comment holds no statement and must cause neither an error nor a
    // demand for arguments.
    auto r = db().Exec({},
                       "INSERT INTO t (name) VALUES (?); -- first\n"
                       "INSERT INTO t (name, size) VALUES (?, ?);\n/* done */",
                       {"a", "b", 2});
    SV_ASSERT_OK(r);
    EXPECT_EQ(count(db()), 2);
    EXPECT_EQ(count(db(), "name = 'b' AND size = 2"), 1);

    // a failing statement in the middle stops the rest
    r = db().Exec(
        {}, "INSERT INTO t (name) VALUES ('c'); INSERT INTO nowhere VALUES (1); INSERT INTO t (name) VALUES ('d')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no such table: nowhere");
    EXPECT_EQ(count(db(), "name = 'd'"), 0);
}

TEST_F(SqlTest, SQLiteErrorsCarryItsMessage) {
    // The first insert succeeds and the second repeats its primary key, so the message comes from
    // running a statement. The misspelt query below fails earlier, while SQLite parses it.
    auto r = db().Exec({}, "INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (1)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "UNIQUE constraint failed: t.id");
    auto st = db().ForEach({}, "SELEC 1", {}, [](const Row&) { return base::Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "near \"SELEC\": syntax error");
}

TEST_F(SqlTest, ScanErrors) {
    // The column size is declared INT, but SQLite keeps 'abc' as text because it does not convert
    // to a number. That gives the cases below a text value in an integer column.
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (id, name, size, ratio) VALUES (1, NULL, 'abc', 1.5)"));
    struct Case {
        std::string what;
        std::function<void(const Row&)> read;
        std::string err;
    };
    // A reader returns a plain value, so a failed conversion is remembered in the row and comes
    // out through Err(). The cases can therefore discard what they read. The last one fails twice,
    // on column 2 and then on column 1, and expects the message for column 2.
    const Case cases[] = {
        {"null text", [](const Row& r) { (void)r.Text(1); },
         "sql: Scan error on column index 1, name \"name\": converting NULL to string is unsupported"},
        {"null int", [](const Row& r) { (void)r.Int64(1); },
         "sql: Scan error on column index 1, name \"name\": converting NULL to int64 is unsupported"},
        {"text as int", [](const Row& r) { (void)r.Int64(2); },
         "sql: Scan error on column index 2, name \"size\": converting driver.Value type string (\"abc\") to a int64: "
         "invalid syntax"},
        {"fraction as int", [](const Row& r) { (void)r.Int64(3); },
         "sql: Scan error on column index 3, name \"ratio\": converting driver.Value type float64 (\"1.5\") to a "
         "int64: invalid syntax"},
        {"text as bool", [](const Row& r) { (void)r.Bool(2); },
         "sql: Scan error on column index 2, name \"size\": sql/driver: couldn't convert \"abc\" into type bool"},
        {"first error kept", [](const Row& r) { (void)r.Int64(2), (void)r.Text(1); },
         "sql: Scan error on column index 2, name \"size\": converting driver.Value type string (\"abc\") to a int64: "
         "invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto st = db().QueryRow({}, "SELECT id, name, size, ratio FROM t", {}, [&](const Row& row) {
            c.read(row);
            return row.Err();
        });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.err);
    }
    // nullable readers and conversions that work
    SV_ASSERT_OK(db().QueryRow({}, "SELECT id, name, size, ratio, '12', 2.0, 'true' FROM t", {}, [](const Row& row) {
        // Columns 4 to 6 are the literals '12', 2.0 and 'true'. Text that spells a whole number
        // and a float without a fraction both convert to an integer, unlike 'abc' and 1.5 above.
        EXPECT_EQ(row.NullText(1), std::nullopt);
        EXPECT_EQ(row.NullInt64(1), std::nullopt);
        EXPECT_EQ(row.Text(0), "1");
        EXPECT_EQ(row.Text(3), "1.5");
        EXPECT_EQ(row.Int64(4), 12);
        EXPECT_EQ(row.Int64(5), 2);
        EXPECT_TRUE(row.Bool(6));
        EXPECT_TRUE(row.Bool(0));
        return row.Err();
    }));
    int64_t a = 0, b = 0;
    // One column is selected for two targets. The mismatch is reported as an error and does not
    // leave b silently unset.
    auto st = db().Get({}, "SELECT id FROM t", {}, a, b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "sql: expected 1 destination arguments in Scan, not 2");
}

TEST_F(SqlTest, NoRowsFromASingleRowQuery) {
    int64_t id = 0;
    // An empty result is an error for a single-row read. Callers can tell it from other failures
    // with base::Is, without comparing texts.
    auto st = db().Get({}, "SELECT id FROM t WHERE id = ?", {42}, id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrNoRows()));
    EXPECT_EQ(st.error().Text(), "sql: no rows in result set");
}

TEST_F(SqlTest, CallbackErrorEndsTheLoop) {
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (name) VALUES ('a'), ('b'), ('c')"));
    // Kept in a variable so that SameAs can check below that ForEach hands back this very error
    // and not another one with the same text.
    const base::Error stop("stop");
    int seen = 0;
    auto st = db().ForEach({}, "SELECT name FROM t ORDER BY id", {}, [&](const Row&) -> base::Status {
        if (++seen == 2) return base::Fail(stop);
        return base::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(stop));
    // With three rows in the table, a count of 2 shows that the callback was not called again
    // after it failed.
    EXPECT_EQ(seen, 2);
    // the statement was finished: the one connection is free again
    EXPECT_EQ(count(db()), 3);
}

// Returns early without calling Rollback, which leaves the end of the transaction to the
// destructor of tx. With fail set, the insert must vanish; otherwise Commit keeps it.
base::Status insertThenFail(DB& db, bool fail) {
    auto tx = db.Begin({});
    if (!tx) return base::Fail(tx.error());
    if (auto r = tx->Exec({}, "INSERT INTO t (name) VALUES ('tx')"); !r) return base::Fail(r.error());
    if (fail) return base::Fail(base::Error("early return"));
    return tx->Commit();
}

TEST_F(SqlTest, TransactionRollsBackUnlessCommitted) {
    EXPECT_FALSE(insertThenFail(db(), true));
    EXPECT_EQ(count(db()), 0);
    SV_EXPECT_OK(insertThenFail(db(), false));
    EXPECT_EQ(count(db()), 1);

    // The first Rollback ends the transaction, and from then on Rollback, Commit and Exec report
    // ErrTxDone. The insert of 'after' must not run as a statement of its own either, so the count
    // stays at 1.
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('later')"));
    SV_ASSERT_OK(tx->Rollback());
    EXPECT_TRUE(base::Is(tx->Rollback().error(), ErrTxDone()));
    EXPECT_TRUE(base::Is(tx->Commit().error(), ErrTxDone()));
    auto r = tx->Exec({}, "INSERT INTO t (name) VALUES ('after')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "sql: transaction has already been committed or rolled back");
    EXPECT_EQ(count(db()), 1);

    // a moved transaction is still one transaction
    auto t2 = db().Begin({});
    SV_ASSERT_OK(t2);
    // t2 lives on as an empty shell until the end of the test. It must not keep the connection, or
    // the count below would fail. The count is 2: 'tx' from the helper and 'moved'.
    Tx moved = std::move(*t2);
    SV_ASSERT_OK(moved.Exec({}, "INSERT INTO t (name) VALUES ('moved')"));
    SV_EXPECT_OK(moved.Commit());
    EXPECT_EQ(count(db()), 2);
}

TEST_F(SqlTest, SavepointsUndoTheirOwnWorkAndKeepTheTransaction) {
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    // The same name is used three times. Releasing it folds 'kept' into the transaction,
    // RollbackTo drops 'undone' alone, and the third round adds 'kept too', so two rows are left
    // after the commit.
    SV_ASSERT_OK(tx->Savepoint("message"));
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('kept')"));
    SV_ASSERT_OK(tx->ReleaseSavepoint("message"));
    SV_ASSERT_OK(tx->Savepoint("message"));
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('undone')"));
    SV_ASSERT_OK(tx->RollbackTo("message"));
    SV_ASSERT_OK(tx->Savepoint("message"));  // the mark is gone with the rollback: a new one starts clean
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('kept too')"));
    SV_ASSERT_OK(tx->ReleaseSavepoint("message"));
    // A second handle is needed here: the transaction holds the one connection of db() on this
    // thread, so counting through db() would fail.
    DB outside = other();
    EXPECT_EQ(count(outside), 0);  // nothing is visible before the commit
    SV_ASSERT_OK(tx->Commit());
    EXPECT_EQ(count(db(), "name IN ('kept', 'kept too')"), 2);
    // Counts without a condition as well: together with the line above, it proves that 'undone'
    // did not get in.
    EXPECT_EQ(count(db()), 2);
}

TEST_F(SqlTest, ATransactionThatSQLiteRolledBackRunsNothingMore) {
    // RAISE(ROLLBACK) in a trigger makes SQLite end the whole transaction, not just the failing
    // statement. The Tx object is still there afterwards and has to notice that nothing is open
    // beneath it.
    SV_ASSERT_OK(db().Exec({},
                           "CREATE TRIGGER stop BEFORE INSERT ON t WHEN NEW.name = 'stop' "
                           "BEGIN SELECT RAISE(ROLLBACK, 'stopped'); END"));
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Savepoint("message"));
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('first')"));
    auto r = tx->Exec({}, "INSERT INTO t (name) VALUES ('stop')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "stopped");
    // Without the transaction these would each commit on their own.
    EXPECT_TRUE(base::Is(tx->RollbackTo("message").error(), ErrTxDone()));
    EXPECT_TRUE(base::Is(tx->Savepoint("message").error(), ErrTxDone()));
    EXPECT_FALSE(tx->Exec({}, "INSERT INTO t (name) VALUES ('after')"));
    EXPECT_TRUE(base::Is(tx->Commit().error(), ErrTxDone()));
    // 'first' went with SQLite's rollback, and 'after' was refused and not committed on its own,
    // so the table is empty.
    EXPECT_EQ(count(db()), 0);
}

TEST_F(SqlTest, ListingThenCountOnOneConnection) {
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (name, size) VALUES ('a', 1), ('b', 2), ('c', 3)"));
    // The rest of the test means something only with a single connection: the listing, the count
    // and the nested statements must all share the one that tx holds.
    ASSERT_EQ(db().MaxOpenConns(), 1);
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    std::vector<std::string> names;
    SV_ASSERT_OK(tx->ForEach({}, "SELECT name FROM t WHERE size > ? ORDER BY id", {1}, [&](const Row& row) {
        names.push_back(row.Text(0));
        return row.Err();
    }));
    int64_t n = 0;
    SV_ASSERT_OK(tx->Get({}, "SELECT count(*) FROM t WHERE size > ?", {1}, n));
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(n, 2);

    // statements inside a running listing of the same transaction, the listing's own SQL included
    int inner = 0;
    // The inner listing has the same SQL text as the outer one but a different argument. It needs
    // a statement of its own, since rebinding the running one would disturb the outer loop. The
    // update touches ratio, which is neither the filter nor the sort key, so the outer listing
    // still visits its three rows.
    ASSERT_TRUE(
        tx->ForEach({}, "SELECT name FROM t WHERE size > ? ORDER BY id", {0}, [&](const Row& row) -> base::Status {
            int64_t c = 0;
            auto st = tx->Get({}, "SELECT count(*) FROM t WHERE size > ?", {1}, c);
            if (!st) return st;
            auto again = tx->ForEach({}, "SELECT name FROM t WHERE size > ? ORDER BY id", {2},
                                     [&](const Row&) { return base::Ok(); });
            if (!again) return again;
            if (auto r = tx->Exec({}, "UPDATE t SET ratio = ? WHERE name = ?", {1.0, row.Text(0)}); !r) {
                return base::Fail(r.error());
            }
            inner += static_cast<int>(c);
            return base::Ok();
        }));
    // For each of the three outer rows the nested count finds the two rows with a size above 1, so
    // 3 times 2 gives 6.
    EXPECT_EQ(inner, 6);

    // a statement through the handle while this thread holds the only connection fails instead of hanging
    auto r = db().Exec({}, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConnHeldByThisThread()));
    SV_ASSERT_OK(tx->Commit());
    EXPECT_EQ(count(db(), "ratio = 1.0"), 3);
}

TEST_F(SqlTest, CursorHoldsItsConnectionUntilClosed) {
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (name) VALUES ('a'), ('b')"));
    auto rows = db().Query({}, "SELECT name FROM t ORDER BY id");
    SV_ASSERT_OK(rows);
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Current().Text(0), "a");
    // The cursor is in the middle of its rows and occupies the one connection, so a call on the
    // same thread fails at once; waiting would block the thread that has to close the cursor.
    EXPECT_TRUE(base::Is(db().Exec({}, "SELECT 1").error(), ErrConnHeldByThisThread()));
    ASSERT_TRUE(rows->Next());
    EXPECT_FALSE(rows->Next());
    // Next() returns false both at the end and on an error, so Err() is what tells the two apart.
    SV_EXPECT_OK(rows->Err());
    // rows lives until the end of the test, so the cursor is closed by hand before the count needs
    // the connection.
    rows->Close();
    EXPECT_EQ(count(db()), 2);
}

TEST_F(SqlTest, AnotherThreadWaitsForTheTransactionsConnection) {
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('inside')"));
    std::atomic<bool> committed{false};
    // Runs on another thread because on this one the call would fail with ErrConnHeldByThisThread
    // and not wait.
    auto seen = std::async(std::launch::async, [&] {
        int64_t n = -1;
        auto st = db().Get({}, "SELECT count(*) FROM t", {}, n);
        EXPECT_TRUE(committed.load());
        return st ? n : -1;
    });
    EXPECT_EQ(seen.wait_for(50ms), std::future_status::timeout);
    // Set before Commit, because Commit wakes the waiting thread, which may check the flag at
    // once. The other order could fail even though the handle behaved correctly.
    committed = true;
    SV_ASSERT_OK(tx->Commit());
    EXPECT_EQ(seen.get(), 1);
}

// The read connections of a handle: one snapshot per transaction, taken at its first read, beside an open write
// transaction on the handle's only connection (a wait for either would never end on this one thread).
TEST_F(SqlTest, ReadsNeitherWaitForTheWriterNorHoldItUp) {
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (name) VALUES ('before')"));
    auto w = db().Begin({});
    SV_ASSERT_OK(w);
    SV_ASSERT_OK(w->Exec({}, "INSERT INTO t (name) VALUES ('uncommitted')"));

    // Begins while w has an uncommitted row. Its first read must neither wait for w nor see that
    // row, so it counts 1.
    auto r = db().Reads().Begin({});
    SV_ASSERT_OK(r);
    int64_t n = -1;
    SV_ASSERT_OK(r->Get({}, "SELECT count(*) FROM t", {}, n));
    EXPECT_EQ(n, 1);
    SV_ASSERT_OK(w->Commit());
    // The read transaction r is still open here, so a second writer that begins and commits shows
    // that readers do not block writers.
    auto w2 = db().Begin({});
    SV_ASSERT_OK(w2);
    SV_ASSERT_OK(w2->Exec({}, "INSERT INTO t (name) VALUES ('later')"));
    SV_ASSERT_OK(w2->Commit());
    // Still the snapshot of the first read.
    SV_ASSERT_OK(r->Get({}, "SELECT count(*) FROM t", {}, n));
    EXPECT_EQ(n, 1);
    SV_ASSERT_OK(r->Commit());
    SV_ASSERT_OK(db().Reads().Get({}, "SELECT count(*) FROM t", {}, n));
    // A new read, outside r, gets the current state: 'before', 'uncommitted' and 'later' make 3.
    EXPECT_EQ(n, 3);
}

TEST_F(SqlTest, ReadConnectionsRefuseWritesAndCloseWithTheHandle) {
    // The refusal comes from SQLite itself, as the message shows, and not from a look at the SQL
    // text.
    auto r = db().Reads().Exec({}, "INSERT INTO t (name) VALUES ('x')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "attempt to write a readonly database");
    EXPECT_EQ(count(db()), 0);
    SV_ASSERT_OK(db().Close());
    int64_t n = -1;
    auto st = db().Reads().Get({}, "SELECT count(*) FROM t", {}, n);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrDBClosed()));
    // A handle that was closed from the start gives the same error through its read side.
    EXPECT_TRUE(base::Is(DB::Closed().Reads().Begin({}).error(), ErrDBClosed()));
}

// sv_sum: SUM's answer where SUM has one, 0 over nothing, an integer for every value, the exact sum clamped to the
// 64-bit range where SUM fails with "integer overflow".
TEST_F(SqlTest, SaturatingSum) {
    struct Case {
        const char* values;
        const char* want;
    };
    // The row 2.75, '4', '5x', 'abc', x'36' counts as 2.75, 4, 5, 0 and 6, since text gives its
    // leading number and the blob holds the digit 6; the fraction is dropped, leaving 17. The case
    // of twice the maximum minus the maximum shows that clamping comes last: clamping on the way
    // would end at 0. Likewise the maximum plus 5 minus 10 ends in 802, five below 807.
    for (const auto& c : std::vector<Case>{
             {"SELECT 1 AS column1 WHERE 0", "0|integer"},
             {"VALUES (NULL), (NULL)", "0|integer"},
             {"VALUES (1), (NULL), (2)", "3|integer"},
             {"VALUES (2.75), ('4'), ('5x'), ('abc'), (x'36')", "17|integer"},
             {"VALUES (9223372036854775807), (1)", "9223372036854775807|integer"},
             {"VALUES (9223372036854775807), (9223372036854775807), (-9223372036854775807)",
              "9223372036854775807|integer"},
             {"VALUES (9223372036854775807), (5), (-10)", "9223372036854775802|integer"},
             {"VALUES (-9223372036854775807), (-9)", "-9223372036854775808|integer"},
             {"VALUES (1e30)", "9223372036854775807|integer"},
         }) {
        // The type is appended to the value so that a result that came back as a float fails even
        // where its number is right. column1 is SQLite's name for the first column of VALUES, and
        // the case built with SELECT takes the same name through an alias.
        std::string got;
        auto st = db().Get(
            {}, std::string("SELECT sv_sum(column1) || '|' || typeof(sv_sum(column1)) FROM (") + c.values + ")", {},
            got);
        SV_EXPECT_OK(st) << c.values;
        EXPECT_EQ(got, c.want) << c.values;
    }
}

TEST_F(SqlTest, WaitingForAConnectionEndsWithTheContext) {
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    // The call runs on another thread so that it really waits. On this one it would fail with
    // ErrConnHeldByThisThread before the deadline mattered. ctx is copied into c because a
    // structured binding could not be captured by name before C++20.
    auto r = std::async(std::launch::async, [&, c = ctx] { return db().Exec(c, "SELECT 1"); }).get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
}

// A release wakes one waiter: no waiter may be left asleep beside an idle connection, even when woken waiters give
// up because their contexts end.
TEST_F(SqlTest, ManyWaitersAllGetTheConnectionInTurn) {
    constexpr int kWorkers = 8, kEach = 40;
    // Counted but not checked, since how many waits outlast 1 ms depends on the machine.
    std::atomic<int> gaveUp{0};
    std::vector<std::future<int>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(std::async(std::launch::async, [&, w] {
            int done = 0;
            for (int i = 0; i < kEach; ++i) {
                if (w % 2 == 1) {
                    // A waiter whose context ends while it waits.
                    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1ms);
                    if (!db().Exec(ctx, "SELECT 1")) ++gaveUp;
                }
                // This insert runs under no deadline, so it must succeed however many waiters give
                // up around it.
                if (db().Exec({}, "INSERT INTO t (name) VALUES (?)", {std::to_string(w)})) ++done;
            }
            return done;
        }));
    }
    int inserted = 0;
    for (auto& f : workers) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "a waiter never got the connection";
        inserted += f.get();
    }
    // Eight workers with 40 inserts each give 320 rows; the short-lived attempts of the odd
    // workers insert nothing.
    EXPECT_EQ(inserted, kWorkers * kEach);
    EXPECT_EQ(count(db()), kWorkers * kEach);
}

// A connection given back goes to a waiter of another share key than the giver's, keys in turn: however many
// threads of one key wait, the other key's waiter is next, and two keys' waiters alternate.
TEST_F(SqlTest, WaitersOfAnotherShareKeyTakeTurns) {
    // Set before Begin, so this thread takes the connection under the key "hot". Giving it back
    // therefore has to favour a "cold" waiter, although the "hot" ones queued first.
    ConnShare mine("hot");
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    std::vector<std::future<bool>> waiters;
    auto wait = [&](const std::string& key, int n) {
        for (int i = 0; i < n; ++i) {
            // The key is captured by copy, because the parameter refers to a temporary string that
            // ends with the call to wait.
            waiters.push_back(std::async(std::launch::async, [this, key] {
                // Created inside the new thread, because the key applies to the thread that holds
                // the ConnShare object.
                ConnShare share(key);
                return db().Exec({}, "INSERT INTO t (name) VALUES (?)", {key}).has_value();
            }));
        }
        std::this_thread::sleep_for(200ms);  // lets them all queue behind the transaction
    };
    wait("hot", 5);
    wait("cold", 3);
    SV_ASSERT_OK(tx->Commit());
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(w.get());
    }
    // With 5 hot and 3 cold waiters, the giver's key "hot" makes cold first. The keys then
    // alternate until the cold ones run out, and the last two hot ones follow. Waiters of one key
    // insert the same name, so their order among themselves is not checked.
    EXPECT_EQ(names(), "cold hot cold hot cold hot hot hot ");
}

// A hold keeps the connection of its thread's first statement: another key's waiter, which a release would serve
// first, gets it only when the hold ends; and a Tx still open then keeps it until the Tx ends.
TEST_F(SqlTest, HoldKeepsTheConnectionForItsThread) {
    auto insert = [&](const std::string& name) {
        return db().Exec({}, "INSERT INTO t (name) VALUES (?)", {name}).has_value();
    };
    std::future<bool> other;
    // Declared outside the block so that the transaction moved into it outlives the hold.
    std::optional<Tx> open;
    {
        ConnHold hold(db());
        ASSERT_TRUE(insert("a1"));
        // Queues under another key while the hold has the connection between statements. Without
        // the hold, the gap between "a1" and "a2" would let "b" in.
        other = std::async(std::launch::async, [&] {
            ConnShare share("other");
            return insert("b");
        });
        std::this_thread::sleep_for(200ms);  // lets it queue
        ASSERT_TRUE(insert("a2"));
        auto tx = db().Begin({});
        SV_ASSERT_OK(tx);
        SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('a3')"));
        open.emplace(std::move(*tx));
    }
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout)
        << "the waiter took the open transaction's connection";
    // The transaction still works after it was moved and after the hold that lent its connection
    // has ended.
    SV_ASSERT_OK(open->Exec({}, "INSERT INTO t (name) VALUES ('a4')"));
    SV_ASSERT_OK(open->Commit());
    ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(other.get());
    EXPECT_EQ(names(), "a1 a2 a3 a4 b ");
}

// Inside a hold, a call that finds the kept connection in use on its thread behaves as it does without the hold: with
// one connection it fails at once instead of running inside the Tx or beside the cursor; a hold inside another of the
// same database shares its connection; a transaction left open by Exec is rolled back, not reused; a closed handle
// refuses new work.
TEST_F(SqlTest, HoldLendsItsConnectionOneCallAtATime) {
    // Lives to the end of the test, so all the steps below, the Close included, happen under this
    // hold.
    ConnHold hold(db());
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (name) VALUES ('a'), ('b')"));
    {
        auto tx = db().Begin({});
        SV_ASSERT_OK(tx);
        SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('in tx')"));
        auto r = db().Exec({}, "INSERT INTO t (name) VALUES ('beside tx')");
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), ErrConnHeldByThisThread()));
        EXPECT_TRUE(base::Is(db().Begin({}).error(), ErrConnHeldByThisThread()));
        SV_ASSERT_OK(tx->Rollback());
    }
    auto st = db().ForEach({}, "SELECT name FROM t ORDER BY id", {}, [&](const Row&) {
        auto r = db().Exec({}, "SELECT 1");
        EXPECT_FALSE(r);
        // The error is read only when there is one, so a call that wrongly succeeded shows as a
        // plain test failure.
        if (!r) {
            EXPECT_TRUE(base::Is(r.error(), ErrConnHeldByThisThread()));
        }
        return base::Ok();
    });
    SV_EXPECT_OK(st);
    {
        // If the inner hold asked for a connection of its own, the count would fail, because the
        // single one is already taken on this thread.
        ConnHold inner(db());
        EXPECT_EQ(count(db()), 2);
    }
    SV_ASSERT_OK(db().Exec({}, "BEGIN"));
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (name) VALUES ('after begin')"));
    // The second handle sees committed rows alone, so finding the row there proves that the insert
    // did not land in the transaction opened by BEGIN.
    DB outside = other();
    EXPECT_EQ(count(outside, "name = 'after begin'"), 1) << "the insert ran inside the transaction left open";
    // The rows are 'a', 'b' and 'after begin'; 'in tx' was rolled back and 'beside tx' was
    // refused.
    EXPECT_EQ(count(db()), 3);
    SV_ASSERT_OK(db().Close());
    auto r = db().Exec({}, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrDBClosed()));
}

// The WAL is still copied into the database file once it passes 1000 pages, though not by the committing call.
TEST_F(SqlTest, FullWALIsCheckpointedIntoTheFile) {
    const auto file = dir_.file("t.db");
    const auto before = std::filesystem::file_size(file);
    const std::string blob(64 * 1024, 'x');
    // 100 blobs of 64 KiB make 6400 KiB, which is 1600 pages of 4 KiB and so well past the 1000
    // that start the copying.
    for (int i = 0; i < 100; ++i) {  // about 1600 pages of 4 KiB, one commit each
        SV_ASSERT_OK(db().Exec({}, "INSERT INTO t (data) VALUES (?)", {Blob{blob}}));
    }
    bool copied = false;
    // Polls for at least 30 seconds (600 times 50 ms), because the copying happens outside the
    // inserts. Growth of 2 MiB is enough, as the commits themselves write to the separate WAL
    // file.
    for (int i = 0; i < 600 && !copied; ++i) {
        copied = std::filesystem::file_size(file) > before + 2 * 1024 * 1024;
        if (!copied) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(copied) << "the main file never received the WAL's pages";
    EXPECT_EQ(count(db()), 100);
    // The last connection to close still takes the WAL away.
    SV_EXPECT_OK(db().Close());
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
}

TEST_F(SqlTest, DeadlineInterruptsARunningStatement) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
    int64_t x = 0;
    auto st = db().Get(ctx, kEndless, {}, x);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
    // The caller gets the message of the context, not SQLite's own text for an interrupted
    // statement.
    EXPECT_EQ(st.error().Text(), "context deadline exceeded");
    // the connection is fine afterwards
    EXPECT_EQ(count(db()), 0);

    // an ended context refuses before anything runs
    auto r = db().Exec(ctx, "INSERT INTO t (name) VALUES ('never')");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
    EXPECT_EQ(count(db()), 0);
}

TEST_F(SqlTest, CancelInterruptsARunningStatement) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel function is copied into the thread, since a structured binding could not be
    // captured by name before C++20.
    std::thread canceller([c = cancel] {
        std::this_thread::sleep_for(50ms);
        c();
    });
    auto r = db().Exec(ctx, std::string("INSERT INTO t (size) ") + kEndless);
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable would end the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
    EXPECT_EQ(r.error().Text(), "context canceled");
    EXPECT_EQ(count(db()), 0);
}

TEST_F(SqlTest, TransactionContextBoundsTheWholeTransaction) {
    // ends while a statement of the transaction runs under another context
    {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
        auto tx = db().Begin(ctx);
        SV_ASSERT_OK(tx);
        SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('first')"));
        int64_t x = 0;
        // The statement has no deadline of its own, so it can be stopped only by the context given
        // to Begin.
        auto st = tx->Get({}, kEndless, {}, x);
        ASSERT_FALSE(st);
        EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
        // rolled back and the connection given back while the Tx object still lives
        EXPECT_EQ(count(db()), 0);
        // A transaction ended by its context reports the reason of that context and not ErrTxDone,
        // both for Commit here and for Exec in the next block.
        auto c = tx->Commit();
        ASSERT_FALSE(c);
        EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded()));
    }
    // ends while nothing runs on it: rolled back at once, so a waiting thread gets the connection
    {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        auto tx = db().Begin(ctx);
        SV_ASSERT_OK(tx);
        SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('second')"));
        auto waiter =
            std::async(std::launch::async, [&] { return db().Exec({}, "INSERT INTO t (name) VALUES ('w')"); });
        EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
        cancel();
        // tx is neither committed nor destroyed yet, so this returns only if cancelling alone
        // rolled it back and passed its connection on.
        auto r = waiter.get();
        SV_ASSERT_OK(r);
        auto c = tx->Commit();
        ASSERT_FALSE(c);
        EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));
        auto e = tx->Exec({}, "SELECT 1");
        ASSERT_FALSE(e);
        EXPECT_TRUE(base::Is(e.error(), base::ErrCanceled()));
        EXPECT_EQ(count(db(), "name = 'second'"), 0);
        EXPECT_EQ(count(db(), "name = 'w'"), 1);
    }
}

TEST_F(SqlTest, ClosedHandleRefusesNewWorkWhileARunningTransactionCommits) {
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('in flight')"));
    // someone waiting for the connection learns of the close
    auto waiter = std::async(std::launch::async, [&] { return db().Exec({}, "SELECT 1"); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);

    SV_EXPECT_OK(db().Close());
    EXPECT_TRUE(db().IsClosed());
    auto w = waiter.get();
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), ErrDBClosed()));

    for (auto r : {db().Exec({}, "SELECT 1"), db().Exec({}, "INSERT INTO t (name) VALUES ('late')")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "sql: database is closed");
    }
    auto b = db().Begin({});
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrDBClosed()));

    // the transaction in flight finishes normally, then its connection closes
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name) VALUES ('still in flight')"));
    // Close leaves this connection open because the transaction still uses it. It goes when Commit
    // gives it back, as the next check shows.
    EXPECT_EQ(db().OpenConnections(), 1);
    SV_ASSERT_OK(tx->Commit());
    EXPECT_EQ(db().OpenConnections(), 0);
    SV_EXPECT_OK(db().Close());  // again: nothing to do

    // db() is closed for good, so the result is read through a new handle. The pattern '%in
    // flight' matches both 'in flight' and 'still in flight'.
    DB o = other();
    EXPECT_EQ(count(o, "name LIKE '%in flight'"), 2);
    EXPECT_EQ(count(o, "name = 'late'"), 0);
}

TEST_F(SqlTest, CloseWaitsForARunningStatementsConnection) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Fulfilled at the first row, so Close is called while the statement is certain to be running.
    // The query has no end of its own and stops only through the cancel below.
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&, c = ctx] {
        return db().ForEach(c, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", {},
                            [&, first = true](const Row&) mutable {
                                // A promise can be set once and throws the second time, so the
                                // flag limits it to the first row. It is a member of the lambda,
                                // which is why the lambda is mutable.
                                if (first) started.set_value();
                                first = false;
                                return base::Ok();
                            });
    });
    started.get_future().wait();
    SV_EXPECT_OK(db().Close());
    // the statement still runs on its connection, which stays open under it
    EXPECT_EQ(db().OpenConnections(), 1);
    cancel();
    auto st = running.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
    EXPECT_EQ(db().OpenConnections(), 0);
}

TEST_F(SqlTest, ManyThreadsShareTheConnections) {
    for (int maxOpen : {1, 3}) {
        db().SetMaxOpenConns(maxOpen);
        // Empties the table between the two rounds, since the counts below expect 100 rows per
        // round.
        SV_ASSERT_OK(db().Exec({}, "DELETE FROM t"));
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < 25; ++k) {
                    auto tx = db().Begin({});
                    SV_ASSERT_OK(tx);
                    int64_t before = 0;
                    // The count is read inside the transaction and stored with the new row. If two
                    // transactions overlapped, both could read the same number and store it twice.
                    SV_ASSERT_OK(tx->Get({}, "SELECT count(*) FROM t", {}, before));
                    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO t (name, size) VALUES (?, ?)", {std::to_string(i), before}));
                    SV_ASSERT_OK(tx->Commit());
                    int64_t n = 0;
                    SV_ASSERT_OK(db().Get({}, "SELECT count(*) FROM t WHERE name = ?", {std::to_string(i)}, n));
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(count(db()), 100);
        // every insert saw all earlier ones: the transactions ran one after another
        EXPECT_EQ(count(db(), "size >= 0"), 100);
        int64_t distinct = 0;
        SV_ASSERT_OK(db().Get({}, "SELECT count(DISTINCT size) FROM t", {}, distinct));
        // Four threads with 25 rows each store the sizes 0 to 99, so 100 distinct values mean that
        // no two transactions started from the same state, with three connections allowed as well
        // as with one.
        EXPECT_EQ(distinct, 100);
        EXPECT_LE(db().OpenConnections(), maxOpen);
    }
}

TEST_F(SqlTest, ConnectionLimits) {
    EXPECT_EQ(db().MaxOpenConns(), 1);
    EXPECT_EQ(db().MaxIdleConns(), 1);  // the default 2, held to the open limit
    // A limit of 0 is raised to 1 and does not mean "unlimited".
    db().SetMaxOpenConns(0);
    EXPECT_EQ(db().MaxOpenConns(), 1);
    db().SetMaxOpenConns(4);
    // The wish for 2 idle connections was kept while the open limit held it down: the smaller of 2
    // and 1 was 1, and now the smaller of 2 and 4 is 2.
    EXPECT_EQ(db().MaxIdleConns(), 2);
    {
        // a reader beside an open transaction gets a connection of its own (WAL: readers never wait)
        auto a = db().Begin({});
        SV_ASSERT_OK(a);
        auto n = std::async(std::launch::async, [&] { return count(db()); });
        EXPECT_EQ(n.get(), 0);
        EXPECT_EQ(db().OpenConnections(), 2);
    }
    // Both connections are idle once the block has ended and a has rolled back. Lowering the limit
    // closes them at once, and the count afterwards opens one that is closed again when it is
    // given back.
    db().SetMaxIdleConns(0);
    EXPECT_EQ(db().OpenConnections(), 0);
    EXPECT_EQ(count(db()), 0);
    EXPECT_EQ(db().OpenConnections(), 0);
}

TEST_F(SqlTest, ATransactionLeftOpenNeverReachesTheNextUser) {
    SV_ASSERT_OK(db().Exec({}, "BEGIN; INSERT INTO t (name) VALUES ('dangling')"));
    // the next call gets a connection in autocommit mode, without the dangling row
    EXPECT_EQ(count(db()), 0);
    // SQLite refuses to begin a transaction inside another, so this would fail if the connection
    // still carried the one opened above.
    auto tx = db().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Commit());
}

TEST(SqlOpen, FailuresAndClosedHandles) {
    // SQLite can create a missing file but not a missing directory, so opening fails and the error
    // carries its message.
    auto d = DB::Open("/nonexistent-dir/sub/x.db");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "unable to open database file");

    // Such a handle never had a file, yet it refuses work with the same error as one that was
    // opened and then closed.
    DB closed = DB::Closed();
    auto r = closed.Exec({}, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrDBClosed()));
}

}  // namespace
}  // namespace sv::db
