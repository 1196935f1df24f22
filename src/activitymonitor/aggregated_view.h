#pragma once
// The administrator's tree of sender objects with their ham and spam totals in a time window: accounts, their
// domains with the domains' sender addresses, and beside the domains the accounts' scripts.
//
//   activitymonitor::AggregatedView v;
//   v.AccountFilter = "acme";
//   v.PageLimit = 50;
//   auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(15));
//   base::Result<std::vector<AccountSO>> tree = v.Select(ctx);   // [] when nothing is kept, never absent
//
// Select reads the four levels in one transaction on the activity-monitor database, then the white list outside
// it, and nests what is kept. It only reads.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/writer.h"
#include "db/sql.h"

namespace sv::activitymonitor {

// A child list is absent (null) when no listed row names the parent, present and maybe empty when some do.

struct SenderEmailSO {
    std::string AccountId;
    std::string DomainId;
    bool Exclusion = false;
    std::string Id;
    int64_t Limit = 0;
    int64_t Messages = 0;
    std::string Name;
    int64_t Quarantined = 0;
    bool RateLimited = false;
    bool Whitelisted = false;
};
void WriteJSON(base::json::ObjectWriter& w, const SenderEmailSO& v);

struct DomainSO {
    std::string AccountId;
    bool Exclusion = false;
    std::string Id;
    int64_t Limit = 0;
    int64_t Messages = 0;
    std::string Name;
    int64_t Quarantined = 0;
    bool RateLimited = false;
    std::optional<std::vector<SenderEmailSO>> SenderEmails;
    bool Whitelisted = false;
};
void WriteJSON(base::json::ObjectWriter& w, const DomainSO& v);

struct ScriptSO {
    std::string AccountId;
    bool Exclusion = false;
    std::string Id;
    int64_t Limit = 0;
    int64_t Messages = 0;
    std::string Name;
    int64_t Quarantined = 0;
    bool RateLimited = false;
    bool Whitelisted = false;
};
void WriteJSON(base::json::ObjectWriter& w, const ScriptSO& v);

struct AccountSO {
    std::optional<std::vector<DomainSO>> Domains;
    bool Exclusion = false;
    std::string Id;
    int64_t Limit = 0;
    int64_t Messages = 0;
    std::string Name;
    int64_t Quarantined = 0;
    bool RateLimited = false;
    std::optional<std::vector<ScriptSO>> Scripts;
    bool Whitelisted = false;
};
void WriteJSON(base::json::ObjectWriter& w, const AccountSO& v);

// One way of ordering, applied to all four levels.
struct orderBy {
    std::string order;     // "ASC" or "DESC"
    std::string byColumn;  // "ham_count", "spam_count", "limits"; empty when sorting by name
    bool orderBySoName = false;

    bool operator==(const orderBy&) const = default;
};

// The table of "order_by" keys: "", "messages±", "quarantined±", "limit±", "whitelisted±"; nullptr for others.
const orderBy* findOrderBy(const std::string& key);

using IdSet = std::unordered_set<std::string>;

class AggregatedView {
public:
    std::string AccountFilter;      // "account_name": text an account name must contain
    std::string DomainFilter;       // "domain"
    std::string ScriptFilter;       // "script_name"
    std::string SenderEmailFilter;  // "sender_email"
    bool WhitelistedOnly = false;   // "whitelisted_only"
    bool RateLimitedOnly = false;   // "rate_limited_only"
    int64_t Since = 0;              // "since", Unix seconds; 0: one day back
    int64_t PageLimit = 0;          // "limit": accounts per page
    int64_t PageOffset = 0;         // "offset"
    std::string OrderByKey;         // "order_by"

    // The whole view under ctx. Any failing read of a level, a row or the rate-limited list fails the call and
    // rolls back; a failed commit is only logged, a failed white-list read leaves nothing white-listed.
    [[nodiscard]] base::Result<std::vector<AccountSO>> Select(const base::Context& ctx);

    // ---- steps of Select ----

    // PageLimit 0 -> 25, > 100 -> 100; Since 0 -> now - 86400; resolves OrderByKey (unknown: warning, default).
    void fillDefaults();
    [[nodiscard]] base::Result<std::vector<AccountSO>> selectAccounts(const base::Context& ctx, db::Querier& tx);
    // accounts: the identifiers of the selected accounts.
    [[nodiscard]] base::Result<std::vector<DomainSO>> selectDomains(const base::Context& ctx, db::Querier& tx,
                                                                    const std::vector<std::string>& accounts);
    [[nodiscard]] base::Result<std::vector<SenderEmailSO>> selectSenderEmails(const base::Context& ctx, db::Querier& tx,
                                                                              const std::vector<std::string>& accounts);
    [[nodiscard]] base::Result<std::vector<ScriptSO>> selectScripts(const base::Context& ctx, db::Querier& tx,
                                                                    const std::vector<std::string>& accounts);
    [[nodiscard]] base::Result<IdSet> getRateLimitedIds(const base::Context& ctx, db::Querier& tx);
    // (white-listed sender addresses, white-listed domain names); both empty when the list cannot be read.
    std::pair<IdSet, IdSet> getWhitelistInfo(const base::Context& ctx);
    std::vector<AccountSO> merge(std::vector<AccountSO> accounts, std::vector<DomainSO> domains,
                                 const IdSet& whitelistedSenders, const IdSet& whitelistedDomains,
                                 std::vector<SenderEmailSO> senderEmails, std::vector<ScriptSO> scripts,
                                 const IdSet& rateLimited) const;

    const orderBy& resolvedOrder() const { return resolvedOrder_; }

private:
    orderBy resolvedOrder_;
};

}  // namespace sv::activitymonitor
