#pragma once
// The spam filter's controller as the service uses it: learning released mail as ham, the action counters, the
// per-account incoming counters and the attachment-filter switch. The real controller or an in-memory substitute
// stands behind it.
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rspamd/stat/filtering_settings.h"
#include "rspamd/stat/history_resp.h"
#include "rspamd/stat/incoming_stat_resp.h"
#include "rspamd/stat/stat_reset_resp.h"

namespace sv::rspamd {

class Client {
public:
    virtual ~Client() = default;

    [[nodiscard]] virtual base::Result<stat::FilteringSettings> GetFilteringSettings(
        const base::Context& ctx) const = 0;
    // Nothing in the service calls it; it belongs to the controller's surface all the same.
    [[nodiscard]] virtual base::Result<std::vector<stat::RspamdHistoryResp>> GetHistory() const = 0;
    [[nodiscard]] virtual base::Result<std::vector<stat::RspamdIncomingStatResp>> GetIncomingStats(
        const base::Context& ctx) const = 0;
    // Teaches the message file as ham. Any answer of the controller is a success; only a local failure or a
    // failed exchange is an error.
    [[nodiscard]] virtual base::Status LearnHam(const base::Context& ctx, const std::string& fullPath) const = 0;
    [[nodiscard]] virtual base::Status PostExecutableAttachmentsFilteringSettings(const base::Context& ctx,
                                                                                  bool allow) const = 0;
    // Reads and resets the action counters; not bound to any caller.
    [[nodiscard]] virtual base::Result<stat::StatResetResp> StatReset() const = 0;
};

// The process-wide client, chosen on the first call: the MemoryClient in a build with the substitutes on,
// otherwise the controller at Stat.RspamdCtlAddress over the socket Stat.RspamdSocketAddress, as configured at
// that moment.
std::shared_ptr<Client> NewClient();

}  // namespace sv::rspamd
