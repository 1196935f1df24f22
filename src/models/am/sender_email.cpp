/*
 * Builds, finds and stores the sender-address kind of edge object, with a domain and that domain's
 * account above it. NewSenderEmail picks a cached copy or builds a fresh chain without a query of
 * its own; Populate later resolves the identities of the chain and then loads the statistics of
 * its three objects. The ids have to be known before the statistics are read, and a new address
 * row needs the ids of both parents.
 */
#include "models/am/sender_email.h"

#include <fmt/format.h>

#include "db/db.h"
#include "models/am/errors.h"
#include "models/am/internal/identity.h"
#include "models/am/serverlimits/server_limits.h"
#include "models/am/so_cache.h"

namespace sv::models::am {

using constants::SoType;

namespace {

log::Logger senderEmailLogger(const std::string& name, const am::Domain& domain) {
    return log::Instance().With({log::String("senderEmail", name), log::String("domain", domain.Name),
                                 log::String("account", domain.Account.Name)});
}

}  // namespace

// Name and domain are copied, not moved, because the logger argument reads both and may be
// evaluated after the other arguments.
SenderEmail::SenderEmail(std::string name, am::Domain domain, int64_t count)
    : SenderEmail(name, domain, count, senderEmailLogger(name, domain)) {}

SenderEmail::SenderEmail(std::string name, am::Domain domain, int64_t count, log::Logger logger)
    : EdgeSenderObject(std::move(name), SoType::SenderEmail, count),
      Domain(std::move(domain)),
      logger_(std::move(logger)) {}

std::unique_ptr<SenderEmail> NewSenderEmail(const std::string& senderEmail, const std::string& domainName,
                                            const std::string& accountName, int64_t count) {
    // Built before the cache is asked, because NewDomain replaces an empty domain name and the
    // comparison below needs the final one.
    am::Domain domain = NewDomain(accountName, domainName);
    if (soCache* c = SoCacheInstance()) {
        // The entry holds the chain of the message that put it: another account's or domain's message with the
        // same address takes the database way, which finds its own domain and account.
        auto hit = c->getSenderEmail(senderEmail);
        if (hit && hit->Domain.Name == domain.Name && hit->Domain.Account.Name == accountName) {
            hit->Count = count;
            return hit;
        }
    }
    // The placeholder keeps Name from being empty, which exist would refuse. Account "acc" with
    // domain "example.com" gives "acc:example.com:UNMANAGED", so messages without a sender share
    // one object per account and domain.
    std::string name =
        senderEmail.empty() ? fmt::format("{}:{}:{}", accountName, domain.Name, "UNMANAGED") : senderEmail;
    return std::make_unique<SenderEmail>(std::move(name), std::move(domain), count);
}

std::unique_ptr<SenderEmail> SenderEmail::Copy() const {
    auto c = std::unique_ptr<SenderEmail>(new SenderEmail(Name, Domain.Copy(), 0, logger_));
    c->copyIdentityFrom(*this);
    return c;
}

base::Result<bool> SenderEmail::exist(const base::Context& ctx) {
    if (Name.empty()) return base::Fail(ErrEmptyAddress());
    std::string id, accountId, domainId;
    int64_t limits = 0, listType = 0;
    // The list conditions stand in the join, not in WHERE, so an address without a white-list
    // entry still returns its row, with list type 0. INDEXED BY makes SQLite refuse the statement
    // when so_wbl_so_name cannot be used, so that index must not be dropped or renamed alone.
    auto st = db::AMDB().Get(ctx,
                             "SELECT se.id, se.account_id, se.domain_id, se.limits, COALESCE(w.list_type, 0) "
                             "FROM so_sender_emails se LEFT JOIN so_white_black_list w INDEXED BY so_wbl_so_name "
                             "ON w.so_name = se.sender_email "
                             "AND w.list_type = 1 AND w.so_type = 'sender_email' WHERE se.sender_email = ?",
                             {Name}, id, accountId, domainId, limits, listType);
    if (!st) {
        if (base::Is(st.error(), base::ErrNoRows())) return false;
        return base::Fail(st.error());
    }
    Id = std::move(id);
    // The address alone selects the row, so the parents' ids come from what is stored. Their names
    // and limits are not touched here.
    Domain.Account.Id = std::move(accountId);
    Domain.Id = std::move(domainId);
    Limits = internal::EffectiveLimit(limits, Type);
    // The flag is raised but not lowered here: an object already marked stays marked when the
    // entry is gone.
    if (listType != 0) Whitelisted = true;
    return true;
}

base::Result<bool> SenderEmail::create(const base::Context& ctx) {
    Id = NewSenderObjectId();
    // A false result means the row was not stored, and Id then holds an id that is not in the
    // table; the existing row has to be read to get the real one.
    auto inserted = internal::InsertOrIgnore(
        ctx, "INSERT OR IGNORE INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES (?, ?, ?, ?)",
        {Id, Domain.Account.Id, Domain.Id, Name}, [&] { logger_.Debug("create so sender email"); });
    if (!inserted) return inserted;
    Limits = serverlimits::CachedInstance().GetServerLimitForSO(Type);
    return inserted;
}

base::Result<bool> SenderEmail::populateParent(const base::Context& ctx) { return Domain.populate(ctx); }

void SenderEmail::offerTo(const SoCachePut& put) const { put(*this); }

base::Status SenderEmail::Populate(const base::Context& ctx, TimePeriod period) {
    // An error ends the sequence and leaves what was loaded before it in place. Calling again
    // skips the periods already in an object's populated set.
    SV_TRY(populateChain(ctx));
    SV_TRY(populateInfo(ctx, period));
    SV_TRY(Domain.populateInfo(ctx, period));
    return Domain.Account.populateInfo(ctx, period);
}

}  // namespace sv::models::am
