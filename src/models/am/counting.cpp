#include "models/am/internal/counting.h"

#include <cassert>

#include "db/db.h"
#include "models/am/clock.h"
#include "sentry/sentry.h"

namespace sv::models::am::internal {

namespace {

// Fixed texts, one per size of the counted set, so each comes from the connection's statement cache.
constexpr const char* kHamInsert[] = {
    "INSERT INTO so_stats (so_id, ham_count, timestamp) VALUES (?, ?, ?)",
    "INSERT INTO so_stats (so_id, ham_count, timestamp) VALUES (?, ?, ?), (?, ?, ?)",
    "INSERT INTO so_stats (so_id, ham_count, timestamp) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
};

// The newest ham row of each object, found through so_stats_ham_idx (so_id, then the row id, ham rows only)
// without reading the object's other rows: the same rows as "WHERE id IN (SELECT MAX(id) FROM so_stats WHERE so_id
// IN (...) AND ham_count != 0 GROUP BY so_id)", whatever the object's volume. ?1 the count, ?2 the time.
constexpr const char* kSpamUpdate[] = {
    "UPDATE so_stats SET ham_count = 0, spam_count = ?1, timestamp = ?2 WHERE id IN ("
    "SELECT (SELECT id FROM so_stats WHERE so_id = ?3 AND ham_count != 0 ORDER BY id DESC LIMIT 1))",
    "UPDATE so_stats SET ham_count = 0, spam_count = ?1, timestamp = ?2 WHERE id IN ("
    "SELECT (SELECT id FROM so_stats WHERE so_id = ?3 AND ham_count != 0 ORDER BY id DESC LIMIT 1) UNION "
    "SELECT (SELECT id FROM so_stats WHERE so_id = ?4 AND ham_count != 0 ORDER BY id DESC LIMIT 1))",
    "UPDATE so_stats SET ham_count = 0, spam_count = ?1, timestamp = ?2 WHERE id IN ("
    "SELECT (SELECT id FROM so_stats WHERE so_id = ?3 AND ham_count != 0 ORDER BY id DESC LIMIT 1) UNION "
    "SELECT (SELECT id FROM so_stats WHERE so_id = ?4 AND ham_count != 0 ORDER BY id DESC LIMIT 1) UNION "
    "SELECT (SELECT id FROM so_stats WHERE so_id = ?5 AND ham_count != 0 ORDER BY id DESC LIMIT 1))",
};

// A transaction that already holds the write lock, so that a row's time is taken only once every earlier writer has
// committed. A fold takes its bound first and its rows under the write lock: a row stamped before the bound is then
// in the table when the fold reads it, however long the row waited for the connection or the lock. Under a deferred
// _txlock a statement that changes nothing takes the lock.
base::Result<db::Tx> beginWriting(const base::Context& ctx) {
    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    if (db::AMDB().Options().txLock == db::TxLock::Deferred) SV_TRY(tx->Exec(ctx, "DELETE FROM so_stats WHERE 0"));
    return std::move(*tx);
}

}  // namespace

base::Status IncrementHam(const base::Context& ctx, const std::vector<std::string>& ids, int64_t count) {
    assert(!ids.empty() && ids.size() <= 3);
    SV_ASSIGN_OR_RETURN(auto tx, beginWriting(ctx));
    const int64_t now = NowUnix();
    db::Args args;
    for (const auto& id : ids) {
        args.emplace_back(id);
        args.emplace_back(count);
        args.emplace_back(now);
    }
    SV_TRY(tx.Exec(ctx, kHamInsert[ids.size() - 1], args));
    return tx.Commit();
}

base::Status IncrementSpam(const base::Context& ctx, const std::vector<std::string>& ids, int64_t count) {
    assert(!ids.empty() && ids.size() <= 3);
    SV_ASSIGN_OR_RETURN(auto tx, beginWriting(ctx));
    db::Args args{count, NowUnix()};
    for (const auto& id : ids) args.emplace_back(id);
    auto r = tx.Exec(ctx, kSpamUpdate[ids.size() - 1], args);
    if (!r) return base::Fail(r.error());
    if (r->rowsAffected != static_cast<int64_t>(ids.size())) {
        sentry::CaptureExceptionWithFingerprint(
            ctx, {"save"},
            base::Errorf("incrementSpam: wrong affected rows count, expected - {}, got - {}", ids.size(),
                         r->rowsAffected));
    }
    return tx.Commit();
}

}  // namespace sv::models::am::internal
