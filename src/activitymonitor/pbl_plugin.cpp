/*
 * Reports the spam share of every edge object and its ancestors over one period. Both plug-ins
 * forward to a pblBase, whose name selects the reporting rule and whose period selects the
 * counters.
 */
#include "activitymonitor/pbl_plugin.h"

namespace sv::activitymonitor {

namespace am = models::am;

pblBase::pblBase(std::string name, am::TimePeriod period)
    : name_(std::move(name)), period_(period), logger_(log::Instance().With({log::String("plugin", name_)})) {}

std::optional<double> pblBase::share(const am::BaseSenderObjectAPI& so) const {
    const int64_t ham = so.GetHamMessages(period_);
    const int64_t spam = so.GetSpamMessages(period_);
    const int64_t total = ham + spam;
    const bool isPBL = name_ == "pbl";
    double share = 0;
    // With 1 spam in 11 messages "pbl" gives about 0.09, but with 10 messages the share stays 0
    // and is dropped below. The total > 0 test spares "spbl" a division by zero.
    if (isPBL ? total > 10 : total > 0) share = static_cast<double>(spam) / static_cast<double>(total);
    if (isPBL && share == 0) return std::nullopt;
    return share;
}

base::Result<PluginResults> pblBase::do_(const base::Context& ctx, am::EdgeObjects& objects) const {
    PluginResults results;
    for (auto& so : objects) {
        // Has to come before the walk, which reads the counters of this period. One failure
        // discards the results gathered so far.
        if (auto st = so->Populate(ctx, period_); !st) {
            return base::Fail(base::Wrap(st.error(), "populate failed"));
        }
        walk(*so, [&](const am::BaseSenderObjectAPI& o) {
            if (auto s = share(o)) results.push_back(MakeResult(o, name_, *s));
        });
    }
    return results;
}

PBLPlugin::PBLPlugin() : base_(std::make_unique<pblBase>("pbl", am::periodAllTheTime)) {}
SPBLPlugin::SPBLPlugin() : base_(std::make_unique<pblBase>("spbl", am::periodLastHour)) {}

std::unique_ptr<Plugin> NewPBLPlugin() { return std::make_unique<PBLPlugin>(); }
std::unique_ptr<Plugin> NewSPBLPlugin() { return std::make_unique<SPBLPlugin>(); }

}  // namespace sv::activitymonitor
