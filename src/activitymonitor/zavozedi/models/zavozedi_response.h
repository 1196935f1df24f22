#pragma once
// The analysis answer: per sender object, the hits of the plug-ins.
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::activitymonitor::zavozedi::models {

// The text form of a sender-object kind: "account", "domain", "sender_email", "script" (or "undefined").
using SoTypeEnum = std::string;

// One hit: the plug-in's name and its figure.
struct VPluginResultItem {
    std::string Name{};
    double Result = 0;

    bool operator==(const VPluginResultItem&) const = default;
};

// One analysed sender object with its hits in chain order.
struct VObjectResult {
    std::vector<VPluginResultItem> Hits{};
    std::string Name{};
    SoTypeEnum Type{};

    bool operator==(const VObjectResult&) const = default;
};

struct ZavozediResponse {
    std::vector<VObjectResult> Zavozedi{};

    bool operator==(const ZavozediResponse&) const = default;
};

// JSON keys: "name", "result"; "hits", "name", "type"; "zavozedi" (always a list, [] when empty).
void WriteJSON(base::json::ObjectWriter& w, const VPluginResultItem& v);
void WriteJSON(base::json::ObjectWriter& w, const VObjectResult& v);
void WriteJSON(base::json::ObjectWriter& w, const ZavozediResponse& v);
void ReadJSON(base::json::Reader& r, VPluginResultItem& v);
void ReadJSON(base::json::Reader& r, VObjectResult& v);
void ReadJSON(base::json::Reader& r, ZavozediResponse& v);

}  // namespace sv::activitymonitor::zavozedi::models
