/*
 * Builds, finds and stores the script kind of edge object, whose single parent is an account.
 * NewScript takes a copy from the cache or builds a fresh object without database work; Populate
 * then resolves the identities through the chain steps defined here and loads the statistics.
 * exist and create fill Id and Limits, which the statistics queries and the limit decision rely
 * on.
 */
#include "models/am/script.h"

#include "db/db.h"
#include "models/am/errors.h"
#include "models/am/internal/identity.h"
#include "models/am/serverlimits/server_limits.h"
#include "models/am/so_cache.h"

namespace sv::models::am {

using constants::SoType;

// The name is copied into the delegated call, not moved, because the logger argument reads it too
// and the order in which arguments are evaluated is not fixed.
Script::Script(std::string name, am::Account account, int64_t count)
    : Script(name, std::move(account), count, log::Instance().With({log::String("scriptName", name)})) {}

Script::Script(std::string name, am::Account account, int64_t count, log::Logger logger)
    : EdgeSenderObject(std::move(name), SoType::Script, count),
      Account(std::move(account)),
      logger_(std::move(logger)) {}

std::unique_ptr<Script> NewScript(const std::string& scriptName, const std::string& accountName, int64_t count) {
    if (soCache* c = SoCacheInstance()) {
        if (auto hit = c->getScript(scriptName, accountName)) {
            // Copy sets Count to 0, so a cached object needs this message's count before it is
            // used.
            hit->Count = count;
            return hit;
        }
    }
    return std::make_unique<Script>(scriptName, NewAccount(accountName), count);
}

std::unique_ptr<Script> Script::Copy() const {
    auto c = std::unique_ptr<Script>(new Script(Name, Account.Copy(), 0, logger_));
    c->copyIdentityFrom(*this);
    return c;
}

base::Result<bool> Script::exist(const base::Context& ctx) {
    if (Name.empty()) return base::Fail(ErrEmptyAddress());
    // The row is read into locals, so a miss or an error leaves the object's members as they were.
    std::string id, accountId;
    int64_t limits = 0;
    auto st = db::AMDB().Get(ctx,
                             "SELECT s.id, s.account_id, s.limits FROM so_scripts s "
                             "JOIN so_accounts a ON s.account_id = a.id WHERE s.script_name = ? AND a.account_name = ?",
                             {Name, Account.Name}, id, accountId, limits);
    if (!st) {
        if (base::Is(st.error(), base::ErrNoRows())) return false;
        return base::Fail(st.error());
    }
    Id = std::move(id);
    Account.Id = std::move(accountId);
    Limits = internal::EffectiveLimit(limits, Type);
    return true;
}

base::Result<bool> Script::create(const base::Context& ctx) {
    // Needs Account.Id to be set already. When the insert is ignored the result is false and Id
    // holds the new, unstored id, so the row has to be read again before Id is used.
    Id = NewSenderObjectId();
    auto inserted = internal::InsertOrIgnore(
        ctx, "INSERT OR IGNORE INTO so_scripts (id, account_id, script_name) VALUES (?, ?, ?)", {Id, Account.Id, Name});
    if (!inserted) return inserted;
    Limits = serverlimits::CachedInstance().GetServerLimitForSO(Type);
    return inserted;
}

base::Result<bool> Script::populateParent(const base::Context& ctx) { return Account.populate(ctx); }

void Script::offerTo(const SoCachePut& put) const { put(*this); }

base::Status Script::Populate(const base::Context& ctx, TimePeriod period) {
    // The chain goes first because populateInfo looks statistics up by Id.
    SV_TRY(populateChain(ctx));
    SV_TRY(Account.populateInfo(ctx, period));
    return populateInfo(ctx, period);
}

}  // namespace sv::models::am
