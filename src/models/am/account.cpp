/*
 * Finds or creates the database rows of hosting accounts and sender domains, and loads their ids
 * and limits into the objects. populate drives both types: it looks the name up with exist, calls
 * create when nothing is found, and looks again when another writer stored the name first. A
 * domain row refers to its account by id, so the account is settled before a domain is inserted.
 */
#include "models/am/account.h"

#include <fmt/format.h>

#include "db/db.h"
#include "log/log.h"
#include "models/am/errors.h"
#include "models/am/internal/identity.h"
#include "models/am/serverlimits/server_limits.h"

namespace sv::models::am {

using constants::SoType;

Account NewAccount(std::string name) { return Account(std::move(name)); }

Domain NewDomain(const std::string& accountName, const std::string& domainName) {
    // Domains are looked up by name alone, so the account is part of the placeholder: account
    // "bob" gets "bob:UNMANAGED" and does not share a row with other accounts.
    std::string name = domainName.empty() ? fmt::format("{}:{}", accountName, "UNMANAGED") : domainName;
    return Domain(std::move(name), NewAccount(accountName));
}

Account Account::Copy() const {
    Account c;
    c.copyIdentityFrom(*this);
    return c;
}

Domain Domain::Copy() const {
    Domain c;
    c.copyIdentityFrom(*this);
    // The account is a member of Domain and not of the shared base, so it needs a copy of its own.
    c.Account = Account.Copy();
    return c;
}

base::Result<bool> Account::exist(const base::Context& ctx) {
    if (Name.empty()) return base::Fail(ErrEmptyName());
    std::string id;
    int64_t limits = 0;
    auto st = db::AMDB().Get(ctx, "SELECT id, limits FROM so_accounts WHERE account_name = ?", {Name}, id, limits);
    if (!st) {
        // A missing row is a normal answer and leaves the object's fields untouched. Other errors
        // are passed on, so a failed query is not mistaken for a missing account.
        if (base::Is(st.error(), base::ErrNoRows())) return false;
        return base::Fail(st.error());
    }
    Id = std::move(id);
    Limits = internal::EffectiveLimit(limits, Type);
    return true;
}

base::Result<bool> Account::create(const base::Context& ctx) {
    // The id is set before the insert. When the insert is ignored because the name is already
    // stored, this id belongs to no row until exist replaces it.
    Id = NewSenderObjectId();
    auto inserted = internal::InsertOrIgnore(
        ctx, "INSERT OR IGNORE INTO so_accounts (id, account_name) VALUES (?, ?)", {Id, Name},
        [&] { log::Instance().Debug("creating so account", {log::String("accountName", Name)}); });
    if (!inserted) return inserted;
    Limits = serverlimits::CachedInstance().GetServerLimitForSO(Type);
    return inserted;
}

base::Result<bool> Account::populate(const base::Context& ctx) {
    auto found = exist(ctx);
    if (!found) return found;
    if (*found) return false;
    auto inserted = create(ctx);
    if (!inserted) return inserted;
    if (!*inserted) {
        SV_TRY(exist(ctx));
    }
    return *inserted;
}

base::Result<bool> Domain::exist(const base::Context& ctx) {
    if (Name.empty()) return base::Fail(ErrEmptyName());
    std::string id, accountId;
    int64_t limits = 0, listType = 0;
    auto st = db::AMDB().Get(ctx,
                             "SELECT d.id, d.account_id, d.limits, COALESCE(w.list_type, 0) FROM so_domains d "
                             "LEFT JOIN so_white_black_list w INDEXED BY so_wbl_so_name ON w.so_name = d.domain_name "
                             "AND w.list_type = 1 "
                             "AND w.so_type = 'domain' WHERE d.domain_name = ?",
                             {Name}, id, accountId, limits, listType);
    if (!st) {
        if (base::Is(st.error(), base::ErrNoRows())) return false;
        return base::Fail(st.error());
    }
    Id = std::move(id);
    Account.Id = std::move(accountId);
    Limits = internal::EffectiveLimit(limits, Type);
    if (listType != 0) Whitelisted = true;
    return true;
}

base::Result<bool> Domain::create(const base::Context& ctx) {
    Id = NewSenderObjectId();
    auto inserted = internal::InsertOrIgnore(
        ctx, "INSERT OR IGNORE INTO so_domains (id, account_id, domain_name) VALUES (?, ?, ?)", {Id, Account.Id, Name});
    if (!inserted) return inserted;
    Limits = serverlimits::CachedInstance().GetServerLimitForSO(Type);
    return inserted;
}

base::Result<bool> Domain::populate(const base::Context& ctx) {
    auto found = exist(ctx);
    if (!found) return found;
    // Runs even when the domain was found: a missing account row is created, and the id found by
    // name replaces the one exist took from the domain row. It must also precede create, which
    // writes Account.Id into the new row.
    auto accountInserted = Account.populate(ctx);
    if (!accountInserted) return accountInserted;
    if (*found) return *accountInserted;
    auto inserted = create(ctx);
    if (!inserted) return inserted;
    if (!*inserted) {
        // The stored row's account id must not replace the one found by name.
        std::string accountId = Account.Id;
        SV_TRY(exist(ctx));
        Account.Id = std::move(accountId);
    }
    return *inserted || *accountInserted;
}

}  // namespace sv::models::am
