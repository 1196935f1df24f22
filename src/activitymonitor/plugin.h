#pragma once
// An analysis plug-in of the verdict chain and the walk from an edge object up to its ancestors.
#include <string>
#include <vector>

#include "activitymonitor/zavozedi/models/plugin_result.h"
#include "base/context.h"
#include "base/error.h"
#include "models/am/constants/constants.h"
#include "models/am/sender_object.h"
#include "models/am/transform.h"

namespace sv::activitymonitor {

using PluginResults = std::vector<zavozedi::models::PluginResult>;

class Plugin {
public:
    virtual ~Plugin() = default;
    // Works on the request's own objects; what one plug-in loaded into them the next one sees.
    [[nodiscard]] virtual base::Result<PluginResults> Do(const base::Context& ctx,
                                                         models::am::EdgeObjects& objects) = 0;
    virtual std::string Name() const = 0;
};

// A hit of plug-in `name` for `so`.
inline zavozedi::models::PluginResult MakeResult(const models::am::BaseSenderObjectAPI& so, const std::string& name,
                                                 double value) {
    return {so.GetName(), models::am::constants::String(so.GetType()), {name, value}};
}

// Visits the ancestors of an object, the topmost first, down to its direct parent.
template <class Visit>
void appendParents(const models::am::BaseSenderObjectAPI& so, Visit&& visit) {
    const auto* parent = so.GetParent();
    if (parent == nullptr) return;
    appendParents(*parent, visit);
    visit(*parent);
}

// The object itself, then its ancestors topmost first: a sender address, its account, its domain.
template <class Visit>
void walk(const models::am::BaseSenderObjectAPI& so, Visit&& visit) {
    visit(so);
    appendParents(so, visit);
}

}  // namespace sv::activitymonitor
