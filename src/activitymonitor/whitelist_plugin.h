#pragma once
// "whitelist": the white-listed edge objects and their white-listed direct parent domains.
#include <memory>

#include "activitymonitor/plugin.h"
#include "log/log.h"

namespace sv::activitymonitor {

class WhitelistPlugin final : public Plugin {
public:
    WhitelistPlugin();
    base::Result<PluginResults> Do(const base::Context& ctx, models::am::EdgeObjects& objects) override;
    std::string Name() const override { return "whitelist"; }

private:
    static void appendParent(const models::am::BaseSenderObjectAPI& parent, PluginResults& results);
    log::Logger logger_;
};

std::unique_ptr<Plugin> NewWhitelistPlugin();

}  // namespace sv::activitymonitor
