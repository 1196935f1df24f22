#pragma once
// "rate": the sender object whose limit the message would exceed, with a notification unless white-listed.
#include <memory>
#include <utility>

#include "activitymonitor/plugin.h"
#include "log/log.h"
#include "models/am/rate_limit.h"
#include "notifications/notifier.h"

namespace sv::activitymonitor {

class RatePlugin final : public Plugin {
public:
    RatePlugin();
    base::Result<PluginResults> Do(const base::Context& ctx, models::am::EdgeObjects& objects) override;
    std::string Name() const override { return "rate"; }

    // The notification for an exceeded limit of `so`, and whether to send it. Faults are reported, not logged.
    static std::pair<notifications::SLInfo, bool> buildNotificationPayload(const models::am::BaseSenderObjectAPI& so,
                                                                           const models::am::RateLimitResult& r);

private:
    log::Logger logger_;
};

std::unique_ptr<Plugin> NewRatePlugin();

}  // namespace sv::activitymonitor
