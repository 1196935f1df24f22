#pragma once
// "age": the first day each sender object sent on; "burst": the number of days of sharply higher volume.
#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/plugin.h"
#include "log/log.h"

namespace sv::activitymonitor {

class AgePlugin final : public Plugin {
public:
    AgePlugin();
    base::Result<PluginResults> Do(const base::Context& ctx, models::am::EdgeObjects& objects) override;
    std::string Name() const override { return name_; }

private:
    std::string name_ = "age";
    log::Logger logger_;
};

class BurstPlugin final : public Plugin {
public:
    BurstPlugin();
    base::Result<PluginResults> Do(const base::Context& ctx, models::am::EdgeObjects& objects) override;
    std::string Name() const override { return "burst"; }

    // One value per UTC day from the first day with statistics to today (`todayDay`, days since the epoch), a day
    // without statistics 0.
    static std::vector<double> prepareStat(const models::am::BaseSenderObjectAPI& so, int64_t todayDay);
    // The number of burst days of a daily series, 0 for none.
    static int64_t calculateNumOfBursts(const std::vector<double>& series);

private:
    log::Logger logger_;
};

std::unique_ptr<Plugin> NewAgePlugin();
std::unique_ptr<Plugin> NewBurstPlugin();

}  // namespace sv::activitymonitor
