#pragma once
// The spam-filter substitute of builds with the substitutes on: it logs each call, answers empty statistics and
// keeps the attachment-filter switch in memory (false at start). The connection threads call it; `mu_` guards the
// switch.

#include "base/thread_annotations.h"
#include "log/log.h"
#include "rspamd/client.h"

namespace sv::rspamd {

class MemoryClient final : public Client {
public:
    MemoryClient();
    explicit MemoryClient(log::Logger logger);

    base::Result<stat::FilteringSettings> GetFilteringSettings(const base::Context& ctx) const override;
    base::Result<std::vector<stat::RspamdHistoryResp>> GetHistory() const override;
    base::Result<std::vector<stat::RspamdIncomingStatResp>> GetIncomingStats(const base::Context& ctx) const override;
    base::Status LearnHam(const base::Context& ctx, const std::string& fullPath) const override;
    base::Status PostExecutableAttachmentsFilteringSettings(const base::Context& ctx, bool allow) const override;
    base::Result<stat::StatResetResp> StatReset() const override;

private:
    mutable base::Mutex mu_;
    mutable stat::FilteringSettings filterSettings_ GUARDED_BY(mu_);
    log::Logger logger_;
};

// The one MemoryClient of the process.
std::shared_ptr<MemoryClient> newMemoryClient();

}  // namespace sv::rspamd
