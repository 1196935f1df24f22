#include "db/sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"
#include "db/internal/checkpointer.h"
#include "db/internal/conn.h"
#include "db/internal/functions.h"
#include "db/internal/statement.h"

namespace sv::db {

const base::Error& ErrDBClosed() {
    static const base::Error e("sql: database is closed");
    return e;
}

const base::Error& ErrTxDone() {
    static const base::Error e("sql: transaction has already been committed or rolled back");
    return e;
}

const base::Error& ErrConnHeldByThisThread() {
    static const base::Error e("sql: every connection of the pool is held by this thread");
    return e;
}

namespace internal {

base::Error sqliteError(sqlite3* h, int rc) {
    const char* msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    return base::Error(msg ? msg : "unknown error");
}

}  // namespace internal

using internal::argCountError;
using internal::bindArgs;
using internal::Checkpointer;
using internal::Conn;
using internal::prepareFirst;
using internal::prepareNext;
using internal::sqliteError;
using internal::StmtRef;

namespace {

base::Result<std::unique_ptr<Conn>> openConn(const ConnOptions& o, Checkpointer* checkpointer = nullptr) {
    auto c = std::make_unique<Conn>();
    const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (int rc = sqlite3_open_v2(o.uri.c_str(), &c->h, flags, nullptr); rc != SQLITE_OK) {
        base::Error e = sqliteError(c->h, rc);
        sqlite3_close(c->h);
        c->h = nullptr;
        return base::Fail(e);
    }
    c->busyTimeoutMs = o.busyTimeoutMs;
    sqlite3_busy_handler(c->h, &Conn::OnBusy, c.get());
    sqlite3_progress_handler(c->h, 1000, &Conn::OnProgress, c.get());
    auto pragma = [&](const std::string& sql) -> base::Status {
        char* msg = nullptr;
        if (int rc = sqlite3_exec(c->h, sql.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
            base::Error e = msg ? base::Error(msg) : sqliteError(c->h, rc);
            sqlite3_free(msg);
            return base::Fail(e);
        }
        return base::Ok();
    };
    for (const std::string& sql : ConnPragmas(o)) {
        if (auto st = pragma(sql); !st) return base::Fail(st.error());
    }
    if (int rc = internal::RegisterFunctions(c->h); rc != SQLITE_OK) return base::Fail(sqliteError(c->h, rc));
    if (checkpointer) checkpointer->Watch(c->h);
    return c;
}

// The file's journal mode is WAL (whatever the suffix asked).
bool inWAL(sqlite3* h) {
    bool wal = false;
    sqlite3_exec(
        h, "PRAGMA journal_mode",
        [](void* out, int n, char** values, char**) {
            if (n > 0 && values[0]) *static_cast<bool*>(out) = sqlite3_stricmp(values[0], "wal") == 0;
            return 0;
        },
        &wal, nullptr);
    return wal;
}

// What ended a statement: the context (the call's, then the transaction's) when it was interrupted, else SQLite.
base::Error stepError(Conn& c, int rc, const base::Context& ctx, const base::Context* txCtx) {
    base::Error e = sqliteError(c.h, rc);
    const bool interrupted = rc == SQLITE_INTERRUPT || c.interrupted.load(std::memory_order_acquire);
    if (interrupted) {
        if (auto err = ctx.Err()) return *err;
        if (txCtx) {
            if (auto err = txCtx->Err()) return *err;
        }
    }
    return e;
}

// Checks the contexts and arms the interruption for one call on a connection.
base::Status startCall(Conn& c, const base::Context& ctx, const base::Context* txCtx, base::DoneCallback& guard) {
    c.interrupted.store(false, std::memory_order_release);
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (txCtx) {
        if (auto err = txCtx->Err()) return base::Fail(*err);
    }
    Conn* cp = &c;
    guard = ctx.OnDone([cp] { cp->Interrupt(); });
    return base::Ok();
}

base::Result<ExecResult> execOn(Conn& c, const base::Context& ctx, const base::Context* txCtx, std::string_view sql,
                                const Args& args) {
    base::DoneCallback guard;
    if (auto st = startCall(c, ctx, txCtx, guard); !st) return base::Fail(st.error());
    ExecResult res{0, 0};
    size_t used = 0;
    auto p = prepareFirst(c, sql);
    bool first = true;
    while (true) {
        if (!p) return base::Fail(p.error());
        sqlite3_stmt* s = p->stmt.get();
        if (!s) break;
        const size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(s));
        if (first && p->tail.empty() && n != args.size()) return base::Fail(argCountError(n, args.size()));
        if (args.size() - used < n) return base::Fail(argCountError(used + n, args.size()));
        if (auto st = bindArgs(c, s, args, used, n); !st) return base::Fail(st.error());
        used += n;
        ScanProgress* scan = ScanProgress::Active();
        if (scan) scan->Start(c.h, s);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        if (scan) scan->Stop();
        if (rc != SQLITE_DONE) return base::Fail(stepError(c, rc, ctx, txCtx));
        res.rowsAffected = sqlite3_changes64(c.h);
        res.lastInsertId = sqlite3_last_insert_rowid(c.h);
        if (p->tail.empty()) break;
        std::string_view rest = p->tail;
        p->stmt.Reset();
        p = prepareNext(c, rest);
        first = false;
    }
    if (used != args.size()) return base::Fail(argCountError(used, args.size()));
    return res;
}

// A write on a file that was deleted or replaced under the service would go where nobody reads it again; the
// caller must hear of it instead of a success. DB::Exec, DB::Begin and Tx::Commit ask first and fail with
// "database file <path> has been moved or deleted" (SQLite itself refuses only in rollback-journal mode).
base::Status checkNotMoved(Conn& c, const std::string& path) {
    int moved = 0;
    if (sqlite3_file_control(c.h, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return base::Ok();
    return base::Fail(base::Errorf("database file {} has been moved or deleted", path));
}

}  // namespace

// ---- the pool ----

namespace {
// The share key of this thread's waits for a connection (see ConnShare).
thread_local std::string tlsShareKey;
}  // namespace

ConnShare::ConnShare(std::string key) : previous_(std::exchange(tlsShareKey, std::move(key))) {}
ConnShare::~ConnShare() { tlsShareKey = std::move(previous_); }

struct DB::Pool : std::enable_shared_from_this<DB::Pool> {
    std::string path;
    ConnOptions opts;

    // A thread waiting for a connection; a release may hand one straight to it (`given`). `given` and `queued`
    // are under the pool's `mu`.
    struct Waiter {
        std::string key;
        std::condition_variable cv{};
        std::unique_ptr<Conn> given{};
        bool queued = false;
    };

    // Any thread that runs a statement takes and gives back connections; `mu` guards the connections, the waiters
    // and the limits.
    mutable base::Mutex mu;
    std::vector<std::unique_ptr<Conn>> idle GUARDED_BY(mu);
    // Waiters by share key, first come first; `ring` holds the keys that have waiters, the next to serve first.
    std::unordered_map<std::string, std::deque<Waiter*>> waiting GUARDED_BY(mu);
    std::deque<std::string> ring GUARDED_BY(mu);
    int open GUARDED_BY(mu) = 0;
    int maxOpen GUARDED_BY(mu) = 1;
    int maxIdle GUARDED_BY(mu) = 2;
    bool closed GUARDED_BY(mu) = false;
    std::unordered_map<std::thread::id, int> held GUARDED_BY(mu);
    // Set once by Open before the handle is handed out; kept until the last connection is gone.
    std::shared_ptr<Checkpointer> checkpointer;
    // The read connections (query_only, deferred transactions) of a handle made by Open; set once by Open.
    std::shared_ptr<Pool> readers;

    int idleLimit() const REQUIRES(mu) { return std::min(maxIdle, maxOpen); }

    // Takes an idle connection or opens one under the limit, else waits for one.
    base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx) {
        const auto me = std::this_thread::get_id();
        Waiter w{.key = tlsShareKey};
        base::DoneCallback wake;  // outlives the lock below; unregistered before `w` goes
        base::MutexLock lock(mu);
        bool armed = false;
        for (;;) {
            if (w.given) {
                ++held[me];
                return std::move(w.given);
            }
            if (closed) {
                unqueueLocked(w);
                return base::Fail(ErrDBClosed());
            }
            if (auto err = ctx.Err()) {
                unqueueLocked(w);
                // A release may have woken this waiter alone: pass the connection on to the next one.
                if (!idle.empty()) wakeOneLocked();
                return base::Fail(*err);
            }
            if (!idle.empty()) {
                unqueueLocked(w);
                auto c = std::move(idle.back());
                idle.pop_back();
                ++held[me];
                return c;
            }
            if (open < maxOpen) {
                unqueueLocked(w);
                ++open;
                ++held[me];
                lock.Unlock();
                auto c = openConn(opts, checkpointer.get());
                if (c) return c;
                lock.Lock();
                --open;
                dropHeld(me);
                wakeAllLocked();
                return base::Fail(c.error());
            }
            // Every connection is ours: nobody else can give one back.
            if (auto it = held.find(me); it != held.end() && it->second >= open) {
                unqueueLocked(w);
                return base::Fail(ErrConnHeldByThisThread());
            }
            if (!armed) {
                armed = true;
                lock.Unlock();
                wake = ctx.OnDone([this, &w] {
                    base::MutexLock g(mu);
                    w.cv.notify_one();
                });
                lock.Lock();
                continue;
            }
            if (!w.queued) {
                auto& q = waiting[w.key];
                if (q.empty()) ring.push_back(w.key);
                q.push_back(&w);
                w.queued = true;
            }
            lock.Wait(w.cv);
        }
    }

    void unqueueLocked(Waiter& w) REQUIRES(mu) {
        if (!w.queued) return;
        w.queued = false;
        auto it = waiting.find(w.key);
        std::erase(it->second, &w);
        if (it->second.empty()) {
            waiting.erase(it);
            std::erase(ring, w.key);
        }
    }

    // The first waiter of the next key in turn other than `key`, taken out of the queue; nullptr when none.
    Waiter* takeOtherKeyLocked(const std::string& key) REQUIRES(mu) {
        for (auto k = ring.begin(); k != ring.end(); ++k) {
            if (*k == key) continue;
            std::string served = std::move(*k);
            ring.erase(k);
            auto it = waiting.find(served);
            Waiter* w = it->second.front();
            it->second.pop_front();
            w->queued = false;
            if (it->second.empty()) {
                waiting.erase(it);
            } else {
                ring.push_back(std::move(served));
            }
            return w;
        }
        return nullptr;
    }

    void wakeOneLocked() REQUIRES(mu) {
        if (!ring.empty()) waiting.find(ring.front())->second.front()->cv.notify_one();
    }

    void wakeAllLocked() REQUIRES(mu) {
        for (auto& [key, q] : waiting) {
            for (Waiter* w : q) w->cv.notify_one();
        }
    }

    void dropHeld(std::thread::id owner) REQUIRES(mu) {
        auto it = held.find(owner);
        if (it != held.end() && --it->second <= 0) held.erase(it);
    }

    void Release(std::unique_ptr<Conn> c, std::thread::id owner) {
        // A transaction left open (a failed ROLLBACK, a BEGIN run through Exec) must not reach the next user.
        bool broken = false;
        if (!sqlite3_get_autocommit(c->h)) {
            c->interrupted.store(false, std::memory_order_release);
            sqlite3_exec(c->h, "ROLLBACK", nullptr, nullptr, nullptr);
            broken = !sqlite3_get_autocommit(c->h);
        }
        base::MutexLock lock(mu);
        dropHeld(owner);
        if (broken || closed || static_cast<int>(idle.size()) >= idleLimit() || open > maxOpen) {
            --open;
            wakeAllLocked();
            lock.Unlock();
            (void)c->CloseHandle();
            return;
        }
        // A waiter of another key gets it straight away, keys in turn: however many waiters one key has (one
        // account's flood of verdicts), another key's waiter is next. Among one key's own waiters whoever comes
        // first takes it, as that costs no hand-off between threads.
        if (Waiter* w = takeOtherKeyLocked(tlsShareKey)) {
            w->given = std::move(c);
            w->cv.notify_one();
            return;
        }
        idle.push_back(std::move(c));
        // One connection is back: one waiter can take it. Waking them all made every release cost a context
        // switch per waiting thread.
        wakeOneLocked();
    }

    // Idle connections beyond the limits, taken out under the lock and closed by the caller.
    std::vector<std::unique_ptr<Conn>> trimLocked() REQUIRES(mu) {
        std::vector<std::unique_ptr<Conn>> out;
        while (!idle.empty() && (static_cast<int>(idle.size()) > idleLimit() || open > maxOpen)) {
            out.push_back(std::move(idle.back()));
            idle.pop_back();
            --open;
        }
        return out;
    }
};

// The connection of a ConnHold: taken by the hold's first call, given back when the hold and every Tx or cursor
// made on it have ended.
struct ConnHold::Kept : std::enable_shared_from_this<ConnHold::Kept> {
    std::shared_ptr<DB::Pool> pool;
    std::unique_ptr<Conn> conn;  // null until the first call (and after one that left a transaction open)
    std::thread::id owner;
    // A Tx or cursor has the connection now; set and cleared by the owner thread, cleared also by a Tx ended by its
    // context on another thread.
    std::atomic<bool> busy{false};

    ~Kept() {
        if (conn) pool->Release(std::move(conn), owner);
    }
};

namespace {
// This thread's holds, innermost last.
thread_local std::vector<ConnHold::Kept*> tlsHolds;
}  // namespace

ConnHold::ConnHold(const DB& db) {
    // A hold inside another of the same database keeps the outer one's connection.
    for (auto it = tlsHolds.rbegin(); it != tlsHolds.rend() && !kept_; ++it) {
        if ((*it)->pool == db.pool_) kept_ = (*it)->shared_from_this();
    }
    if (!kept_) {
        kept_ = std::make_shared<Kept>();
        kept_->pool = db.pool_;
    }
    tlsHolds.push_back(kept_.get());
}

ConnHold::~ConnHold() {
    for (auto it = tlsHolds.rbegin(); it != tlsHolds.rend(); ++it) {
        if (*it == kept_.get()) {
            tlsHolds.erase(std::next(it).base());
            break;
        }
    }
}

// A connection taken from a pool, given back when destroyed; or the connection of a hold, lent for one call.
class Lease {
public:
    Lease(std::shared_ptr<DB::Pool> pool, std::unique_ptr<Conn> c)
        : pool_(std::move(pool)), conn_(std::move(c)), owner_(std::this_thread::get_id()) {}
    explicit Lease(std::shared_ptr<ConnHold::Kept> kept) : kept_(std::move(kept)) {
        kept_->busy.store(true, std::memory_order_relaxed);
    }
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (conn_) pool_->Release(std::move(conn_), owner_);
        if (kept_) {
            // A transaction left open goes back to the pool, whose release rolls it back, as without the hold.
            if (kept_->conn && !sqlite3_get_autocommit(kept_->conn->h)) {
                kept_->pool->Release(std::move(kept_->conn), kept_->owner);
            }
            kept_->busy.store(false, std::memory_order_release);
        }
    }
    Conn& conn() const { return kept_ ? *kept_->conn : *conn_; }

private:
    std::shared_ptr<DB::Pool> pool_;
    std::unique_ptr<Conn> conn_;
    std::thread::id owner_;
    std::shared_ptr<ConnHold::Kept> kept_;
};

namespace {

base::Result<Lease> acquire(const std::shared_ptr<DB::Pool>& pool, const base::Context& ctx) {
    ConnHold::Kept* kept = nullptr;
    for (auto it = tlsHolds.rbegin(); it != tlsHolds.rend(); ++it) {
        if ((*it)->pool == pool) {
            kept = *it;
            break;
        }
    }
    if (kept && !kept->busy.load(std::memory_order_acquire)) {
        if (!kept->conn) {
            auto c = pool->Acquire(ctx);
            if (!c) return base::Fail(c.error());
            kept->conn = std::move(*c);
            kept->owner = std::this_thread::get_id();
        } else {
            // What a wait for a connection would have said.
            {
                base::MutexLock lock(pool->mu);
                if (pool->closed) return base::Fail(ErrDBClosed());
            }
            if (auto err = ctx.Err()) return base::Fail(*err);
        }
        return Lease(kept->shared_from_this());
    }
    auto c = pool->Acquire(ctx);
    if (!c) return base::Fail(c.error());
    return Lease(pool, std::move(*c));
}

}  // namespace

// ---- transactions ----

// The thread of the transaction calls its members; the thread that ends its Begin context runs onContextDone.
// `mu` guards the lease, the end and the cursors.
struct Tx::State {
    State(Lease l, base::Context c, std::string p)
        : lease(std::move(l)), conn(&lease->conn()), ctx(std::move(c)), path(std::move(p)) {}

    base::Mutex mu;
    std::optional<Lease> lease GUARDED_BY(mu);
    // Read without the lock by onContextDone; cleared only after `watch` is gone or by the watch itself.
    std::atomic<Conn*> conn{nullptr};
    base::Context ctx;
    std::string path;  // the database file, for the moved-file check
    bool done GUARDED_BY(mu) = false;
    bool endedByContext GUARDED_BY(mu) = false;  // rolled back because ctx ended
    int cursors GUARDED_BY(mu) = 0;
    // Last member: destroyed first, so a running callback finishes before the rest goes.
    base::DoneCallback watch;

    // COMMIT or ROLLBACK, then the connection goes back once no cursor uses it.
    base::Status finish(std::string_view sql, bool fromWatch) REQUIRES(mu) {
        base::Status st = base::Ok();
        Conn* c = conn.load();
        c->interrupted.store(false, std::memory_order_release);
        if (sqlite3_exec(c->h, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            st = base::Fail(sqliteError(c->h, sqlite3_errcode(c->h)));
            c->interrupted.store(false, std::memory_order_release);
            if (!sqlite3_get_autocommit(c->h)) sqlite3_exec(c->h, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        done = true;
        if (!fromWatch) {
            base::DoneCallback old = std::move(watch);  // waits for a running callback
        }
        releaseIfFree();
        return st;
    }

    void releaseIfFree() REQUIRES(mu) {
        if (done && cursors == 0 && lease) {
            conn = nullptr;
            lease.reset();
        }
    }

    // The error of a call on a finished transaction, or of one whose context has ended.
    std::optional<base::Error> unusable() REQUIRES(mu) {
        if (done) return endedByContext ? *ctx.Err() : ErrTxDone();
        if (auto err = ctx.Err()) {
            endedByContext = true;
            (void)finish("ROLLBACK", false);
            return *err;
        }
        // SQLite ended the transaction itself: a statement now would run, and commit, on its own.
        if (sqlite3_get_autocommit(conn.load()->h)) {
            done = true;
            base::DoneCallback old = std::move(watch);  // waits for a running callback
            releaseIfFree();
            return ErrTxDone();
        }
        return std::nullopt;
    }

    // The Begin context ended: stop the running statement, or roll back at once when none runs.
    void onContextDone() {
        if (!mu.try_lock()) {
            if (Conn* c = conn.load()) c->Interrupt();
            return;
        }
        base::MutexLock lock(mu, std::adopt_lock);
        if (done || cursors > 0) return;
        endedByContext = true;
        (void)finish("ROLLBACK", true);
    }
};

Tx::Tx(std::shared_ptr<State> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
    if (this != &o) {
        Tx old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

Tx::~Tx() {
    if (!state_) return;
    base::MutexLock lock(state_->mu);
    if (!state_->done) (void)state_->finish("ROLLBACK", false);
}

base::Status Tx::Commit() {
    if (!state_) return base::Fail(ErrTxDone());
    base::MutexLock lock(state_->mu);
    if (auto err = state_->unusable()) return base::Fail(*err);
    // Also here: the file may have gone while the transaction ran.
    if (auto moved = checkNotMoved(*state_->conn, state_->path); !moved) {
        (void)state_->finish("ROLLBACK", false);
        return moved;
    }
    auto st = state_->finish("COMMIT", false);
    if (!st) {
        if (auto err = state_->ctx.Err()) return base::Fail(*err);
    }
    return st;
}

base::Status Tx::Rollback() {
    if (!state_) return base::Fail(ErrTxDone());
    base::MutexLock lock(state_->mu);
    if (state_->done) return base::Fail(ErrTxDone());
    return state_->finish("ROLLBACK", false);
}

base::Status Tx::Savepoint(std::string_view name) {
    if (auto r = Exec(state_ ? state_->ctx : base::Context::Background(), "SAVEPOINT " + std::string(name)); !r) {
        return base::Fail(r.error());
    }
    return base::Ok();
}

base::Status Tx::RollbackTo(std::string_view name) {
    const auto ctx = state_ ? state_->ctx : base::Context::Background();
    if (auto r = Exec(ctx, "ROLLBACK TO " + std::string(name)); !r) return base::Fail(r.error());
    return ReleaseSavepoint(name);
}

base::Status Tx::ReleaseSavepoint(std::string_view name) {
    if (auto r = Exec(state_ ? state_->ctx : base::Context::Background(), "RELEASE " + std::string(name)); !r) {
        return base::Fail(r.error());
    }
    return base::Ok();
}

base::Result<ExecResult> Tx::DoExec(const base::Context& ctx, std::string_view sql, const Args& args) {
    if (!state_) return base::Fail(ErrTxDone());
    base::MutexLock lock(state_->mu);
    if (auto err = state_->unusable()) return base::Fail(*err);
    auto r = execOn(*state_->conn, ctx, &state_->ctx, sql, args);
    if (!r && state_->ctx.Done()) (void)state_->unusable();
    return r;
}

// ---- cursors ----

struct Rows::Impl {
    std::optional<Lease> lease;     // a cursor of a DB
    std::shared_ptr<Tx::State> tx;  // a cursor of a Tx
    Conn* conn = nullptr;
    base::Context ctx;
    base::DoneCallback guard;
    StmtRef stmt;
    Row row{nullptr};
    bool closed = false;
    std::optional<base::Error> err;

    ~Impl() { Close(); }

    const base::Context* txCtx() const { return tx ? &tx->ctx : nullptr; }

    bool next() {
        if (closed || err) return false;
        auto step = [&]() -> bool {
            if (auto e = ctx.Err()) {
                err = *e;
                return false;
            }
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_ROW) {
                row = Row(stmt.get());
                return true;
            }
            if (rc != SQLITE_DONE) err = stepError(*conn, rc, ctx, txCtx());
            stmt.Reset();
            return false;
        };
        if (!stmt.get()) return false;
        if (tx) {
            base::MutexLock lock(tx->mu);
            conn->interrupted.store(false, std::memory_order_release);
            if (auto e = tx->done ? std::optional<base::Error>(tx->endedByContext ? *tx->ctx.Err() : ErrTxDone())
                                  : tx->ctx.Err()) {
                err = *e;
                stmt.Reset();
                return false;
            }
            return step();
        }
        conn->interrupted.store(false, std::memory_order_release);
        return step();
    }

    void Close() {
        if (closed) return;
        closed = true;
        if (tx) {
            base::MutexLock lock(tx->mu);
            stmt.Reset();
            guard = base::DoneCallback();
            --tx->cursors;
            // The Begin context ended while this cursor ran: the rollback waited for it.
            if (!tx->done && tx->ctx.Done()) {
                (void)tx->unusable();
            } else {
                tx->releaseIfFree();
            }
            return;
        }
        stmt.Reset();
        guard = base::DoneCallback();
        lease.reset();
    }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() { return impl_ && impl_->next(); }
const Row& Rows::Current() const { return impl_->row; }
base::Status Rows::Err() const {
    if (impl_ && impl_->err) return base::Fail(*impl_->err);
    return base::Ok();
}
void Rows::Close() {
    if (impl_) impl_->Close();
}

namespace {

// Prepares and binds a query on a connection; the cursor then owns the statement.
base::Status startQuery(Rows::Impl& impl, std::string_view sql, const Args& args) {
    Conn& c = *impl.conn;
    if (auto st = startCall(c, impl.ctx, impl.txCtx(), impl.guard); !st) return st;
    auto p = prepareFirst(c, sql);
    if (!p) return base::Fail(p.error());
    if (!p->stmt.get()) return base::Fail(base::Error("sql: the query holds no statement"));
    if (!p->tail.empty()) return base::Fail(base::Error("sql: a query takes exactly one statement"));
    sqlite3_stmt* s = p->stmt.get();
    const size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(s));
    if (n != args.size()) return base::Fail(argCountError(n, args.size()));
    if (auto st = bindArgs(c, s, args, 0, n); !st) return st;
    impl.stmt = std::move(p->stmt);
    return base::Ok();
}

}  // namespace

base::Result<Rows> Tx::DoQuery(const base::Context& ctx, std::string_view sql, const Args& args) {
    if (!state_) return base::Fail(ErrTxDone());
    auto impl = std::make_unique<Rows::Impl>();
    {
        base::MutexLock lock(state_->mu);
        if (auto err = state_->unusable()) {
            impl->closed = true;
            return base::Fail(*err);
        }
        impl->tx = state_;
        impl->conn = state_->conn;
        impl->ctx = ctx;
        ++state_->cursors;
        if (auto st = startQuery(*impl, sql, args); !st) {
            impl->closed = true;
            impl->stmt.Reset();
            impl->guard = base::DoneCallback();
            --state_->cursors;
            if (state_->ctx.Done()) (void)state_->unusable();
            return base::Fail(st.error());
        }
    }
    return Rows(std::move(impl));
}

// ---- Querier ----

base::Status Querier::ForEach(const base::Context& ctx, std::string_view sql, const Args& args, RowFn fn) {
    auto rows = Query(ctx, sql, args);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
        if (auto st = fn(rows->Current()); !st) return st;
    }
    return rows->Err();
}

base::Status Querier::QueryRow(const base::Context& ctx, std::string_view sql, const Args& args, RowFn fn) {
    auto rows = Query(ctx, sql, args);
    if (!rows) return base::Fail(rows.error());
    if (!rows->Next()) {
        if (auto st = rows->Err(); !st) return st;
        return base::Fail(base::ErrNoRows());
    }
    return fn(rows->Current());
}

// ---- DB ----

base::Result<DB> DB::Open(std::string_view path, std::string_view suffix) {
    auto o = ParseConnString(path, suffix);
    if (!o) return base::Fail(o.error());
    auto pool = std::make_shared<Pool>();
    pool->path = std::string(path);
    pool->opts = std::move(*o);
    {
        auto first = acquire(pool, base::Context::Background());
        if (!first) return base::Fail(first.error());
        if (inWAL(first->conn().h)) {
            pool->checkpointer = Checkpointer::Start(pool->opts);
            if (pool->checkpointer) pool->checkpointer->Watch(first->conn().h);
        }
    }
    pool->readers = std::make_shared<Pool>();
    pool->readers->path = pool->path;
    pool->readers->opts = pool->opts;
    pool->readers->opts.txLock = TxLock::Deferred;
    pool->readers->opts.queryOnly = true;
    return DB(std::move(pool));
}

DB DB::Closed() {
    auto pool = std::make_shared<Pool>();
    {
        base::MutexLock lock(pool->mu);
        pool->closed = true;
    }
    return DB(std::move(pool));
}

base::Result<Tx> DB::Begin(const base::Context& ctx) {
    auto lease = acquire(pool_, ctx);
    if (!lease) return base::Fail(lease.error());
    Conn& c = lease->conn();
    if (auto r = execOn(c, ctx, nullptr, BeginStatement(pool_->opts.txLock), {}); !r) return base::Fail(r.error());
    // The lease's release rolls the BEGIN back.
    if (auto st = checkNotMoved(c, pool_->path); !st) return base::Fail(st.error());
    auto state = std::make_shared<Tx::State>(std::move(*lease), ctx, pool_->path);
    Tx::State* raw = state.get();
    state->watch = ctx.OnDone([raw] { raw->onContextDone(); });
    return Tx(std::move(state));
}

base::Result<ExecResult> DB::DoExec(const base::Context& ctx, std::string_view sql, const Args& args) {
    auto lease = acquire(pool_, ctx);
    if (!lease) return base::Fail(lease.error());
    if (auto st = checkNotMoved(lease->conn(), pool_->path); !st) return base::Fail(st.error());
    return execOn(lease->conn(), ctx, nullptr, sql, args);
}

base::Result<Rows> DB::DoQuery(const base::Context& ctx, std::string_view sql, const Args& args) {
    auto lease = acquire(pool_, ctx);
    if (!lease) return base::Fail(lease.error());
    auto impl = std::make_unique<Rows::Impl>();
    impl->conn = &lease->conn();
    impl->lease.emplace(std::move(*lease));
    impl->ctx = ctx;
    if (auto st = startQuery(*impl, sql, args); !st) return base::Fail(st.error());
    return Rows(std::move(impl));
}

DB DB::Reads() const {
    if (pool_->readers) return DB(pool_->readers);
    return IsClosed() ? Closed() : *this;
}

bool DB::CatchUpWAL(const base::Context& ctx, int pages) const {
    return pool_->checkpointer && pool_->checkpointer->CatchUp(ctx, pages);
}

base::Status DB::Close() {
    base::Status readersClosed = base::Ok();
    if (pool_->readers) readersClosed = DB(pool_->readers).Close();
    std::vector<std::unique_ptr<Conn>> toClose;
    {
        base::MutexLock lock(pool_->mu);
        if (pool_->closed) return base::Ok();
        pool_->closed = true;
        toClose.swap(pool_->idle);
        pool_->open -= static_cast<int>(toClose.size());
        pool_->wakeAllLocked();
    }
    if (pool_->checkpointer) pool_->checkpointer->Stop();
    base::Status st = base::Ok();
    for (auto& c : toClose) {
        if (auto r = c->CloseHandle(); !r && st) st = r;
    }
    if (st && !readersClosed) return readersClosed;
    return st;
}

bool DB::IsClosed() const {
    base::MutexLock lock(pool_->mu);
    return pool_->closed;
}

void DB::SetMaxOpenConns(int n) {
    std::vector<std::unique_ptr<Conn>> toClose;
    {
        base::MutexLock lock(pool_->mu);
        pool_->maxOpen = std::max(n, 1);
        toClose = pool_->trimLocked();
        pool_->wakeAllLocked();
    }
    if (pool_->readers) DB(pool_->readers).SetMaxOpenConns(n);
}

void DB::SetMaxIdleConns(int n) {
    std::vector<std::unique_ptr<Conn>> toClose;
    {
        base::MutexLock lock(pool_->mu);
        pool_->maxIdle = std::max(n, 0);
        toClose = pool_->trimLocked();
    }
    if (pool_->readers) DB(pool_->readers).SetMaxIdleConns(n);
}

int DB::MaxOpenConns() const {
    base::MutexLock lock(pool_->mu);
    return pool_->maxOpen;
}

int DB::MaxIdleConns() const {
    base::MutexLock lock(pool_->mu);
    return pool_->idleLimit();
}

int DB::OpenConnections() const {
    base::MutexLock lock(pool_->mu);
    return pool_->open;
}

const std::string& DB::Path() const { return pool_->path; }
const ConnOptions& DB::Options() const { return pool_->opts; }

}  // namespace sv::db
