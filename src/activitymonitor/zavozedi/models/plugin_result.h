#pragma once
// One hit of one analysis plug-in for one sender object, before the hits are merged per object.
#include <string>

#include "activitymonitor/zavozedi/models/zavozedi_response.h"

namespace sv::activitymonitor::zavozedi::models {

struct PluginResult {
    std::string SenderObjectName{};
    SoTypeEnum SenderObjectType{};
    VPluginResultItem Item{};

    bool operator==(const PluginResult&) const = default;
};

}  // namespace sv::activitymonitor::zavozedi::models
