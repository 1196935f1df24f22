/*
 * Resolves a stored limit to the one in force, and runs a single insert in its own transaction.
 */
#include "models/am/internal/identity.h"

#include "db/db.h"
#include "models/am/serverlimits/server_limits.h"

namespace sv::models::am::internal {

// Only -1 defers to the server limit of the kind; a stored 0 is returned as 0.
int64_t EffectiveLimit(int64_t stored, constants::SoType soType) {
    return stored == -1 ? serverlimits::CachedInstance().GetServerLimitForSO(soType) : stored;
}

base::Result<bool> InsertOrIgnore(const base::Context& ctx, const std::string& sql, const db::Args& args,
                                  const std::function<void()>& beforeInsert) {
    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    if (beforeInsert) beforeInsert();
    auto r = tx->Exec(ctx, sql, args);
    if (!r) return base::Fail(r.error());
    SV_TRY(tx->Commit());
    // A row skipped by an insert-or-ignore statement counts 0 here, so a duplicate gives false,
    // not an error.
    return r->rowsAffected == 1;
}

}  // namespace sv::models::am::internal
