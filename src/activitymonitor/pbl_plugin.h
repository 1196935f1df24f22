#pragma once
// "pbl" and "spbl": the spam share of each sender object over all kept statistics or the last hour.
#include <memory>
#include <string>

#include "activitymonitor/plugin.h"
#include "log/log.h"
#include "models/am/time_period.h"

namespace sv::activitymonitor {

class pblBase {
public:
    pblBase(std::string name, models::am::TimePeriod period);
    [[nodiscard]] base::Result<PluginResults> do_(const base::Context& ctx, models::am::EdgeObjects& objects) const;
    // The share of one object, when it is reported: "pbl" needs more than 10 messages and drops a zero share,
    // "spbl" needs one and reports 0.
    std::optional<double> share(const models::am::BaseSenderObjectAPI& so) const;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    models::am::TimePeriod period_;
    log::Logger logger_;
};

class PBLPlugin final : public Plugin {
public:
    PBLPlugin();
    base::Result<PluginResults> Do(const base::Context& ctx, models::am::EdgeObjects& objects) override {
        return base_->do_(ctx, objects);
    }
    std::string Name() const override { return "pbl"; }

private:
    std::unique_ptr<pblBase> base_;
};

class SPBLPlugin final : public Plugin {
public:
    SPBLPlugin();
    base::Result<PluginResults> Do(const base::Context& ctx, models::am::EdgeObjects& objects) override {
        return base_->do_(ctx, objects);
    }
    std::string Name() const override { return "spbl"; }

private:
    std::unique_ptr<pblBase> base_;
};

std::unique_ptr<Plugin> NewPBLPlugin();
std::unique_ptr<Plugin> NewSPBLPlugin();

}  // namespace sv::activitymonitor
