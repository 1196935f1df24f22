/*
 * Turns SQL text into SQLite statements one at a time and fills in their parameters. prepareFirst
 * looks in the connection's cache before it compiles, while prepareNext always compiles and never
 * touches the cache. Both hand back the uncompiled remainder of the text, empty when only blanks,
 * semicolons and comments are left, so a script can be worked through by passing that remainder
 * on. bindArgs then gives a statement its slice of one shared argument list.
 */
#include "db/internal/statement.h"

#include <sqlite3.h>

#include <string>
#include <type_traits>
#include <variant>

namespace sv::db::internal {

namespace {

// Nothing left but blanks, semicolons and comments.
bool blankSql(std::string_view s) {
    // Each round skips one blank, semicolon or whole comment, and any other character means there
    // is more SQL. A comment that is never closed counts as blank up to the end of the text.
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            const size_t nl = s.find('\n', i);
            i = nl == std::string_view::npos ? s.size() : nl + 1;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// A threshold for clearing idle entries, not a hard cap: entries in use survive, so the cache can
// grow past it.
constexpr size_t kMaxCachedStatements = 256;

}  // namespace

// The cache is keyed by the whole text and holds only texts with a single statement, which is why
// a hit can return an empty remainder.
base::Result<Prepared> prepareFirst(Conn& c, std::string_view sql) {
    auto it = c.cache.find(sql);
    if (it != c.cache.end() && !it->second.inUse) {
        it->second.inUse = true;
        return Prepared{StmtRef(it->second.stmt, &it->second), {}};
    }
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (int rc = sqlite3_prepare_v2(c.h, sql.data(), static_cast<int>(sql.size()), &s, &tail); rc != SQLITE_OK) {
        return base::Fail(sqliteError(c.h, rc));
    }
    // The tail pointer becomes an offset into sql: for "SELECT 1; SELECT 2" it is 9, leaving "
    // SELECT 2".
    std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view{};
    if (!s) return Prepared{StmtRef(), {}};
    // A key found here belongs to an entry that is in use, so this second statement for the same
    // text stays outside the cache. A text with more statements behind the first stays outside
    // too, since a later hit would lose them.
    if (it != c.cache.end() || !blankSql(rest)) return Prepared{StmtRef(s, nullptr), blankSql(rest) ? "" : rest};
    if (c.cache.size() >= kMaxCachedStatements) {
        // Drops every idle entry at once. An entry in use must stay, because a StmtRef still
        // points to it and its statement.
        for (auto e = c.cache.begin(); e != c.cache.end();) {
            if (e->second.inUse) {
                ++e;
            } else {
                sqlite3_finalize(e->second.stmt);
                e = c.cache.erase(e);
            }
        }
    }
    auto [pos, inserted] = c.cache.emplace(std::string(sql), Conn::Cached{s, true});
    (void)inserted;
    return Prepared{StmtRef(s, &pos->second), {}};
}

base::Result<Prepared> prepareNext(Conn& c, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    if (int rc = sqlite3_prepare_v2(c.h, sql.data(), static_cast<int>(sql.size()), &s, &tail); rc != SQLITE_OK) {
        return base::Fail(sqliteError(c.h, rc));
    }
    std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view{};
    return Prepared{StmtRef(s, nullptr), blankSql(rest) ? "" : rest};
}

// Binds args[from] to args[from + n - 1] to parameters 1 to n: with from 2 and n 3, args[2] goes
// to parameter 1 and args[4] to parameter 3. The caller must make sure that the range lies within
// args. The first failure stops the loop, with earlier parameters already bound.
base::Status bindArgs(Conn& c, sqlite3_stmt* s, const Args& args, size_t from, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const int idx = static_cast<int>(k + 1);
        int rc = SQLITE_OK;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    rc = sqlite3_bind_null(s, idx);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    rc = sqlite3_bind_int64(s, idx, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    rc = sqlite3_bind_double(s, idx, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    // SQLITE_TRANSIENT makes SQLite copy the bytes, so args needn't outlive the
                    // call.
                    rc = sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                } else {
                    // An empty container may have a null data pointer, which SQLite would bind as
                    // NULL; the zero-length zeroblob keeps the value an empty blob.
                    rc = v.bytes.empty()
                             ? sqlite3_bind_zeroblob(s, idx, 0)
                             : sqlite3_bind_blob64(s, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
                }
            },
            args[from + k].value());
        if (rc != SQLITE_OK) return base::Fail(sqliteError(c.h, rc));
    }
    return base::Ok();
}

base::Error argCountError(size_t want, size_t got) {
    return base::Errorf("sql: expected {} arguments, got {}", want, got);
}

}  // namespace sv::db::internal
