#pragma once
// SQL access over SQLite: a pool of connections (DB), transactions (Tx), bound arguments, rows read by column.
//
//   db::DB& q = db::QuarantineDB();
//   // one row (base::ErrNoRows() when there is none)
//   int64_t used = 0;
//   std::optional<std::string> name;
//   auto st = q.Get(ctx, "SELECT used_bytes_out, account_name FROM al WHERE account_name = ?", {account}, used, name);
//   // every row: the callback runs while the statement steps; the statement is reset before ForEach returns
//   st = q.ForEach(ctx, "SELECT email_id, size_bytes FROM eh WHERE size_bytes > ?", {minSize},
//                  [&](const db::Row& row) -> base::Status {
//                      ids.push_back(row.Text(0));
//                      sizes.push_back(row.Int64(1));
//                      return row.Err();  // a NULL or a bad number in a column shows up here
//                  });
//   // writes
//   auto r = q.Exec(ctx, "DELETE FROM eh WHERE received_date < ?", {cutoff});  // r->rowsAffected
//   // a transaction: rolled back when `tx` goes out of scope uncommitted
//   auto tx = q.Begin(ctx);
//   if (!tx) return base::Fail(tx.error());
//   if (auto e = tx->Exec(ctx, "INSERT INTO es (email_id, sender) VALUES (?, ?)", {id, sender}); !e)
//       return base::Fail(e.error());
//   return tx->Commit();
//
// Connections. A DB holds at most MaxOpenConns connections (1 unless configured). Every call on the DB takes a
// connection for the length of that call only (ForEach/Get/Exec) or for the life of the object it returns (Rows,
// Tx). A task that holds a Tx must run all its statements on the Tx: with one connection a statement through the
// DB waits for the connection that the Tx holds. That wait can never end when the waiting thread itself holds every
// connection, so such a call fails at once with ErrConnHeldByThisThread() instead of hanging. A listing followed by
// its count on one Tx or one DB is always fine with ForEach/Get; with the Rows cursor, close it first. Inside a
// ForEach callback of a Tx, further statements on the same Tx are fine (even the same SQL); inside one of a DB, the
// callback's statement holds the connection, so use a Tx when the loop must write.
//
// Contexts. Every call takes a context: a call on an ended context fails with its error, and a context that ends
// while a statement runs (or waits for a lock) interrupts it; the call then fails with base::ErrCanceled() or
// base::ErrDeadlineExceeded() itself. The context given to Begin bounds the whole transaction: when it ends, the
// running statement is interrupted, the transaction is rolled back (at once when no call is running on it) and
// every later call on the Tx, Commit included, fails with the context's error.
//
// Close. After DB::Close, new work fails with ErrDBClosed() ("sql: database is closed"); transactions and cursors
// already open finish normally, and each connection is closed once its last user lets it go, never under a
// running statement.
//
// Statements are prepared once per connection and cached by their SQL text. Values are always bound (positional
// "?"); an SQL text never carries outside input. Exec runs every statement of a multi-statement text, each taking
// its share of the arguments in order; a query takes exactly one statement.
//
// Errors of SQLite carry its message ("no such table: x", "UNIQUE constraint failed: al.account_name",
// "database is locked").
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/conn_options.h"

struct sqlite3_stmt;

namespace sv::db {

// "sql: database is closed"
const base::Error& ErrDBClosed();
// "sql: transaction has already been committed or rolled back"
const base::Error& ErrTxDone();
// "sql: every connection of the pool is held by this thread"
const base::Error& ErrConnHeldByThisThread();

// Bytes bound as a BLOB (a std::string binds as TEXT).
struct Blob {
    std::string bytes;
};

// One bound value: NULL, an integer (bool gives 0/1), a float, a text or a blob; std::optional binds NULL when empty.
class Arg {
public:
    using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

    Arg(std::nullptr_t) : v_(nullptr) {}
    Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg(T i)
        : v_(static_cast<int64_t>(i)) {}
    Arg(double d) : v_(d) {}
    Arg(float f) : v_(static_cast<double>(f)) {}
    Arg(const char* s) : v_(std::string(s)) {}
    Arg(std::string s) : v_(std::move(s)) {}
    Arg(std::string_view s) : v_(std::string(s)) {}
    Arg(Blob b) : v_(std::move(b)) {}
    template <typename T>
    Arg(const std::optional<T>& o) : v_(nullptr) {
        if (o) v_ = Arg(*o).v_;
    }

    const Value& value() const { return v_; }

private:
    Value v_;
};

using Args = std::vector<Arg>;

struct ExecResult {
    int64_t rowsAffected = -1;  // -1: unknown
    int64_t lastInsertId = 0;
};

// The current row of a running query. Readers convert as the column allows; a NULL read by a non-nullable reader,
// or a text that is no number read as a number, records a scan error (kept: the first one) and gives 0 / "".
// Err() gives that error, e.g. `sql: Scan error on column index 1, name "size": converting NULL to int64 is
// unsupported`. A Row is valid only inside the callback (or until the cursor moves).
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int ColumnCount() const;
    std::string ColumnName(int i) const;
    bool IsNull(int i) const;

    int64_t Int64(int i) const;
    double Float64(int i) const;
    std::string Text(int i) const;   // an integer or float column gives its decimal text
    std::string Bytes(int i) const;  // the raw bytes of a text or blob column
    bool Bool(int i) const;          // 0/1, or a text such as "true"/"f"/"1"
    std::optional<int64_t> NullInt64(int i) const;
    std::optional<double> NullFloat64(int i) const;
    std::optional<std::string> NullText(int i) const;
    std::optional<bool> NullBool(int i) const;

    // The first scan error of this row, if any.
    [[nodiscard]] base::Status Err() const;

    // Reads the columns in order into the given variables: integers, bool, double, std::string and std::optional
    // of these. Fails when the count differs from the row's columns or a column does not convert.
    template <typename... T>
    [[nodiscard]] base::Status Scan(T&... out) const;

private:
    template <typename T>
    void ScanOne(int i, T& out) const;
    void Fail(int i, const std::string& why) const;

    sqlite3_stmt* stmt_;
    mutable std::optional<base::Error> err_;
};

using RowFn = std::function<base::Status(const Row&)>;

// A cursor over the rows of one query. It holds its connection (a DB's) or its place on a Tx until closed or
// destroyed. Next() steps; false at the end or on a failure (then Err()).
class Rows {
public:
    struct Impl;
    explicit Rows(std::unique_ptr<Impl> impl);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    bool Next();
    const Row& Current() const;
    [[nodiscard]] base::Status Err() const;
    void Close();

private:
    std::unique_ptr<Impl> impl_;
};

// What a DB and a Tx share, so that model code can run on either.
class Querier {
public:
    virtual ~Querier() = default;

    [[nodiscard]] base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const Args& args = {}) {
        return DoExec(ctx, sql, args);
    }
    // The cursor form; prefer ForEach.
    [[nodiscard]] base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args& args = {}) {
        return DoQuery(ctx, sql, args);
    }
    // Runs fn on every row; an error returned by fn ends the loop and is returned. The statement is finished
    // before this returns.
    [[nodiscard]] base::Status ForEach(const base::Context& ctx, std::string_view sql, const Args& args, RowFn fn);
    // fn on the first row only; base::ErrNoRows() when there is none.
    [[nodiscard]] base::Status QueryRow(const base::Context& ctx, std::string_view sql, const Args& args, RowFn fn);
    // The first row's columns into out...; base::ErrNoRows() when there is none.
    template <typename... T>
    [[nodiscard]] base::Status Get(const base::Context& ctx, std::string_view sql, const Args& args, T&... out) {
        return QueryRow(ctx, sql, args, [&](const Row& row) { return row.Scan(out...); });
    }

protected:
    virtual base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view sql, const Args& args) = 0;
    virtual base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view sql, const Args& args) = 0;
};

class Tx;

// Groups this thread's waits for a connection under `key` (an account, say) while it lives; the previous key comes
// back when it ends. When every connection is busy, a connection given back goes to a waiter of another key than
// the giver's, keys taking turns, so one key with many waiting threads does not delay another key's next statement.
// Threads with no ConnShare share the empty key.
class ConnShare {
public:
    explicit ConnShare(std::string key);
    ~ConnShare();
    ConnShare(const ConnShare&) = delete;
    ConnShare& operator=(const ConnShare&) = delete;

private:
    std::string previous_;
};

// A handle of one database file: a pool of connections. Copies share the pool.
class DB final : public Querier {
public:
    struct Pool;

    // Opens `path` with the connection suffix (empty: kDefaultConnSuffix) and makes the first connection, so a
    // file that cannot be opened or created fails here.
    [[nodiscard]] static base::Result<DB> Open(std::string_view path, std::string_view suffix = {});

    // A handle on which every call fails with ErrDBClosed().
    static DB Closed();

    // Waits for a connection and begins a transaction (BEGIN, BEGIN IMMEDIATE or BEGIN EXCLUSIVE as the suffix's
    // _txlock says). `ctx` bounds the whole transaction.
    [[nodiscard]] base::Result<Tx> Begin(const base::Context& ctx);

    // The same file through connections of its own that only read: their transactions begin deferred, so one
    // takes its snapshot at its first read and neither waits for the write lock nor holds it (in WAL mode a writer
    // goes on beside it). As many as MaxOpenConns, opened when first needed; closed with this handle. Anything that
    // writes fails there ("attempt to write a readonly database").
    //   auto tx = db::AMDB().Reads().Begin(ctx);   // one consistent snapshot of several queries
    DB Reads() const;

    // For bulk work between two of its transactions (the folds), holding no connection: when the WAL has grown to
    // `pages` (by default 64 MiB of 4 KiB pages), waits until the checkpoint thread has copied it, so that such work
    // never drives the WAL to the bound where a commit, and everyone waiting for the connection, waits for the copy.
    // Returns at once (false) when the WAL is smaller or the file has no checkpoint thread; `ctx` ends the wait.
    // True when it waited.
    static constexpr int kCatchUpPages = 16384;
    bool CatchUpWAL(const base::Context& ctx, int pages = kCatchUpPages) const;

    // Refuses new work from now on; idle connections close at once, busy ones when let go. Later calls do nothing.
    // The result is the first failure to close a connection.
    base::Status Close();
    bool IsClosed() const;

    // n < 1 counts as 1. Lowering it closes idle connections beyond the limit.
    void SetMaxOpenConns(int n);
    // n < 0 counts as 0; never above the open limit. The default is 2.
    void SetMaxIdleConns(int n);
    int MaxOpenConns() const;
    int MaxIdleConns() const;
    // Connections open now (idle and busy).
    int OpenConnections() const;

    const std::string& Path() const;
    const ConnOptions& Options() const;

protected:
    base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view sql, const Args& args) override;
    base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view sql, const Args& args) override;

private:
    friend class ConnHold;
    explicit DB(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

// While it lives, this thread's statements and transactions on `db` share one connection: the first one takes it
// from the pool as usual, and it goes back when the hold ends (or, if later, when the last Tx or cursor made on it
// ends). A task of many short statements thus waits for the connection once instead of once per statement. A call
// that finds the kept connection still in use on this thread (a cursor or a Tx on it) takes another one as it would
// without the hold. Nothing that can wait for another thread's database work may run while a hold has its
// connection: with one connection, that thread would wait for this one.
class ConnHold {
public:
    struct Kept;

    explicit ConnHold(const DB& db);
    ~ConnHold();
    ConnHold(const ConnHold&) = delete;
    ConnHold& operator=(const ConnHold&) = delete;

private:
    std::shared_ptr<Kept> kept_;
};

// A transaction on one connection of a DB. Movable, not copyable; rolled back when destroyed uncommitted. Safe to
// use from several threads (calls are serialised), though one task normally owns it. Once SQLite has rolled the
// whole transaction back on its own (it does on some errors, e.g. a full disk), every call fails with ErrTxDone()
// instead of running outside it.
class Tx final : public Querier {
public:
    struct State;
    explicit Tx(std::shared_ptr<State> state);
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) noexcept;
    ~Tx() override;

    // ErrTxDone() when already committed or rolled back; the Begin context's error when it has ended (the
    // transaction is then rolled back). A failed COMMIT rolls back and returns SQLite's error.
    [[nodiscard]] base::Status Commit();
    // ErrTxDone() when already finished.
    base::Status Rollback();

    // SAVEPOINT name: a mark inside the transaction that RollbackTo returns to.
    [[nodiscard]] base::Status Savepoint(std::string_view name);
    // ROLLBACK TO name, then RELEASE name: the work since the mark is undone and the transaction goes on.
    [[nodiscard]] base::Status RollbackTo(std::string_view name);
    // RELEASE name: the work since the mark stays in the transaction.
    [[nodiscard]] base::Status ReleaseSavepoint(std::string_view name);

protected:
    base::Result<ExecResult> DoExec(const base::Context& ctx, std::string_view sql, const Args& args) override;
    base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view sql, const Args& args) override;

private:
    std::shared_ptr<State> state_;
};

// ---- Row::Scan ----

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
void Row::ScanOne(int i, T& out) const {
    if constexpr (std::is_same_v<T, bool>) {
        out = Bool(i);
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(Int64(i));
    } else if constexpr (std::is_floating_point_v<T>) {
        out = static_cast<T>(Float64(i));
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = Text(i);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        out = NullText(i);
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
        out = NullBool(i);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        out = NullFloat64(i);
    } else if constexpr (detail::IsOptional<T>::value) {
        static_assert(std::is_integral_v<typename T::value_type>, "unsupported scan target");
        auto v = NullInt64(i);
        out = v ? std::optional<typename T::value_type>(static_cast<typename T::value_type>(*v)) : std::nullopt;
    } else {
        static_assert(sizeof(T) == 0, "unsupported scan target");
    }
}

template <typename... T>
base::Status Row::Scan(T&... out) const {
    if (static_cast<int>(sizeof...(T)) != ColumnCount()) {
        return base::Fail(
            base::Errorf("sql: expected {} destination arguments in Scan, not {}", ColumnCount(), sizeof...(T)));
    }
    int i = 0;
    (ScanOne(i++, out), ...);
    return Err();
}

}  // namespace sv::db
