#include "activitymonitor/zavozedi.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

#include "activitymonitor/age_burst_plugins.h"
#include "activitymonitor/pbl_plugin.h"
#include "activitymonitor/rate_plugin.h"
#include "activitymonitor/whitelist_plugin.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/sql.h"
#include "models/am/serverlimits/server_limits.h"

namespace sv::activitymonitor {

namespace zm = zavozedi::models;

namespace {

struct Known {
    const char* name;
    std::unique_ptr<Plugin> (*make)();
};

// The running order.
const std::array<Known, 6> kPlugins{{{"pbl", &NewPBLPlugin},
                                     {"spbl", &NewSPBLPlugin},
                                     {"whitelist", &NewWhitelistPlugin},
                                     {"rate", &NewRatePlugin},
                                     {"age", &NewAgePlugin},
                                     {"burst", &NewBurstPlugin}}};

}  // namespace

Zavozedi::Zavozedi(std::vector<std::unique_ptr<Plugin>> plugins)
    : plugins_(std::move(plugins)), logger_(log::Instance().With({log::String("component", "zavozedi")})) {}

base::Result<std::unique_ptr<Zavozedi>> NewZavozedi(const std::vector<std::string>& names) {
    std::array<std::unique_ptr<Plugin>, kPlugins.size()> recorded;
    for (const auto& name : names) {
        bool found = false;
        for (size_t i = 0; i < kPlugins.size(); ++i) {
            if (name == kPlugins[i].name) {
                recorded[i] = kPlugins[i].make();
                found = true;
                break;
            }
        }
        if (!found) return base::Fail(base::Errorf("unknown zavozedi plugin name {}", base::Quote(name)));
    }
    std::vector<std::unique_ptr<Plugin>> plugins;
    for (auto& p : recorded) {
        if (p) plugins.push_back(std::move(p));
    }
    auto z = std::make_unique<Zavozedi>(std::move(plugins));
    z->Logger().Info("zavozedi created", {log::Strings("plugins", names)});
    return z;
}

base::Result<zm::ZavozediResponse> Zavozedi::Analyze(const base::Context& ctx, const zm::ZavozediReq& req) const {
    auto objects = models::am::TransformRateSoReq(&req);
    if (!objects) return base::Fail(objects.error());
    // The verdict's statements wait for the database connection in its account's turn, so one account's flood of
    // verdicts does not hold up another account's.
    db::ConnShare share(req.Accounts.empty() ? std::string() : req.Accounts.front().Name);
    // The whole verdict on one connection: one wait in its account's turn instead of one per statement. Not before
    // the server limits are loaded: their load waits for a connection while holding the lock that every reader of
    // the limits (this verdict's plug-ins) waits for. Nor for a verdict of many objects (a message forwarded to
    // many): it waits in turn for each statement, so that no other verdict waits for all of it.
    std::optional<db::ConnHold> hold;
    if (models::am::serverlimits::IsLoaded() && objects->size() <= kHeldObjects) hold.emplace(db::AMDB());
    std::vector<PluginResults> lists;
    lists.reserve(plugins_.size());
    for (const auto& p : plugins_) {
        auto r = p->Do(ctx, *objects);
        if (!r) return base::Fail(base::Wrap(r.error(), "plugin {} failed", p->Name()));
        lists.push_back(std::move(*r));
    }
    for (auto& so : *objects) {
        if (auto st = so->IncrementHamMessages(ctx); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to increment ham"));
        }
    }
    return mergePluginResults(lists, objects->size());
}

zm::ZavozediResponse Zavozedi::mergePluginResults(const std::vector<PluginResults>& lists, size_t objects) {
    zm::ZavozediResponse resp;
    resp.Zavozedi.reserve(objects);
    std::unordered_map<std::string, size_t> index;
    for (const auto& list : lists) {
        for (const auto& r : list) {
            const std::string key = r.SenderObjectType + ":" + r.SenderObjectName;
            auto [it, added] = index.try_emplace(key, resp.Zavozedi.size());
            if (added) resp.Zavozedi.push_back({{}, r.SenderObjectName, r.SenderObjectType});
            resp.Zavozedi[it->second].Hits.push_back(r.Item);
        }
    }
    return resp;
}

}  // namespace sv::activitymonitor
