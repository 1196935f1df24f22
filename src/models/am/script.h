#pragma once
// A sending script: the edge object of a message sent by a script, over its account.
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "models/am/account.h"
#include "models/am/edge_sender_object.h"

namespace sv::models::am {

class Script final : public EdgeSenderObject {
public:
    Script(std::string name, am::Account account, int64_t count);

    am::Account Account;

    const BaseSenderObjectAPI* GetParent() const override { return &Account; }

    [[nodiscard]] base::Status Populate(const base::Context& ctx, TimePeriod period) override;
    [[nodiscard]] base::Result<RateLimitResult> RateLimited(const base::Context& ctx, TimePeriod period) override;

    // The decision alone on the loaded statistics; no database work.
    RateLimitResult decideOnLoaded(TimePeriod period) const;
    // What this message adds: 1 in LimitModeBySender, else Count.
    int64_t getCountForRLDecision() const;

    std::unique_ptr<Script> Copy() const;

    const log::Logger& Logger() const { return logger_; }

private:
    Script(std::string name, am::Account account, int64_t count, log::Logger logger);

    // Found by script name and account name; an empty script name is ErrEmptyAddress().
    [[nodiscard]] base::Result<bool> exist(const base::Context& ctx) override;
    [[nodiscard]] base::Result<bool> create(const base::Context& ctx) override;
    [[nodiscard]] base::Result<bool> populateParent(const base::Context& ctx) override;
    std::vector<senderObject*> parents() override { return {&Account}; }
    void offerTo(const SoCachePut& put) const override;

    log::Logger logger_;  // "scriptName"
};

// From the cache when it holds the account's script (a copy with Count set), else a new one.
std::unique_ptr<Script> NewScript(const std::string& scriptName, const std::string& accountName, int64_t count);

}  // namespace sv::models::am
