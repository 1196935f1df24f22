/*
 * Gives a hit of 1.0 for an edge object that is white-listed, and another for its direct parent
 * when that is a white-listed domain. Do walks the objects in their order, populates one, tests it
 * and then hands its parent to appendParent.
 */
#include "activitymonitor/whitelist_plugin.h"

namespace sv::activitymonitor {

namespace am = models::am;

WhitelistPlugin::WhitelistPlugin() : logger_(log::Instance().With({log::String("plugin", "whitelist")})) {}

void WhitelistPlugin::appendParent(const am::BaseSenderObjectAPI& parent, PluginResults& results) {
    if (parent.IsWhitelisted()) results.push_back(MakeResult(parent, "whitelist", 1.0));
}

base::Result<PluginResults> WhitelistPlugin::Do(const base::Context& ctx, am::EdgeObjects& objects) {
    PluginResults results;
    for (auto& so : objects) {
        // One failed load ends the run: the hits gathered so far are dropped and the caller gets
        // the error alone.
        if (auto st = so->Populate(ctx, am::periodNone); !st) {
            return base::Fail(base::Wrap(st.error(), "populate failed"));
        }
        if (so->IsWhitelisted()) results.push_back(MakeResult(*so, "whitelist", 1.0));
        // Only the direct parent, and only a domain: a script's account never counts.
        const auto* parent = so->GetParent();
        if (parent != nullptr && parent->GetType() == am::constants::SoType::Domain) appendParent(*parent, results);
    }
    return results;
}

std::unique_ptr<Plugin> NewWhitelistPlugin() { return std::make_unique<WhitelistPlugin>(); }

}  // namespace sv::activitymonitor
