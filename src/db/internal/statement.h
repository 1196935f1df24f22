#pragma once
// The statements of a connection: the cache by SQL text, preparing a text statement by statement, binding the
// arguments. Internal to db.
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "db/internal/conn.h"
#include "db/sql.h"

namespace sv::db::internal {

// A statement taken from a connection: reset (and given back to the cache, or finalised) when destroyed.
class StmtRef {
public:
    StmtRef() = default;
    StmtRef(sqlite3_stmt* s, Conn::Cached* entry) : stmt_(s), entry_(entry) {}
    StmtRef(StmtRef&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), entry_(std::exchange(o.entry_, nullptr)) {}
    StmtRef& operator=(StmtRef&& o) noexcept {
        if (this != &o) {
            Reset();
            stmt_ = std::exchange(o.stmt_, nullptr);
            entry_ = std::exchange(o.entry_, nullptr);
        }
        return *this;
    }
    ~StmtRef() { Reset(); }

    sqlite3_stmt* get() const { return stmt_; }

    void Reset() {
        if (!stmt_) return;
        if (entry_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            entry_->inUse = false;
        } else {
            sqlite3_finalize(stmt_);
        }
        stmt_ = nullptr;
        entry_ = nullptr;
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    Conn::Cached* entry_ = nullptr;
};

struct Prepared {
    StmtRef stmt;           // null for a text with no statement
    std::string_view tail;  // what follows the statement (blank for a single statement)
};

// The first statement of `sql`: from the cache when it is the whole text.
base::Result<Prepared> prepareFirst(Conn& c, std::string_view sql);
// The statement that starts `sql`, the rest of a multi-statement text: never cached.
base::Result<Prepared> prepareNext(Conn& c, std::string_view sql);
// Binds args[from] ... args[from + n - 1] to the parameters 1 ... n of s.
base::Status bindArgs(Conn& c, sqlite3_stmt* s, const Args& args, size_t from, size_t n);
// "sql: expected <want> arguments, got <got>"
base::Error argCountError(size_t want, size_t got);

}  // namespace sv::db::internal
