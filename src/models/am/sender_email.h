#pragma once
// A sender address: the edge object of a message with a sender, over its domain and that domain's account.
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "models/am/account.h"
#include "models/am/edge_sender_object.h"

namespace sv::models::am {

class SenderEmail final : public EdgeSenderObject {
public:
    SenderEmail(std::string name, am::Domain domain, int64_t count);

    am::Domain Domain;

    const BaseSenderObjectAPI* GetParent() const override { return &Domain; }

    [[nodiscard]] base::Status Populate(const base::Context& ctx, TimePeriod period) override;
    [[nodiscard]] base::Result<RateLimitResult> RateLimited(const base::Context& ctx, TimePeriod period) override;

    // The decision alone on the loaded statistics; no database work.
    RateLimitResult decideOnLoaded(TimePeriod period) const;
    // What this message adds: 1 in LimitModeBySender, else Count.
    int64_t getCountForRLDecision() const;

    // A deep copy of the chain's identities, limits and flags: no statistics, Count 0, the same logger.
    std::unique_ptr<SenderEmail> Copy() const;

    const log::Logger& Logger() const { return logger_; }

private:
    SenderEmail(std::string name, am::Domain domain, int64_t count, log::Logger logger);

    [[nodiscard]] base::Result<bool> exist(const base::Context& ctx) override;
    [[nodiscard]] base::Result<bool> create(const base::Context& ctx) override;
    [[nodiscard]] base::Result<bool> populateParent(const base::Context& ctx) override;
    std::vector<senderObject*> parents() override { return {&Domain, &Domain.Account}; }
    void offerTo(const SoCachePut& put) const override;

    log::Logger logger_;  // "senderEmail", "domain", "account"
};

// From the cache when it holds the address (a copy with Count set), else a new chain. An empty domain becomes
// "<account>:UNMANAGED", an empty address "<account>:<domain>:UNMANAGED".
std::unique_ptr<SenderEmail> NewSenderEmail(const std::string& senderEmail, const std::string& domainName,
                                            const std::string& accountName, int64_t count);

}  // namespace sv::models::am
