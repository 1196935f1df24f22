/*
 * Converts the analysis answer to and from JSON, from the answer through its sender objects down
 * to their hits. Writers and readers come in pairs, so a key changed in one must change in the
 * other.
 */
#include "activitymonitor/zavozedi/models/zavozedi_response.h"

namespace sv::activitymonitor::zavozedi::models {

void WriteJSON(base::json::ObjectWriter& w, const VPluginResultItem& v) {
    w.Field("name", v.Name).Field("result", v.Result);
}

void WriteJSON(base::json::ObjectWriter& w, const VObjectResult& v) {
    w.Field("hits", v.Hits).Field("name", v.Name).Field("type", v.Type);
}

void WriteJSON(base::json::ObjectWriter& w, const ZavozediResponse& v) { w.Field("zavozedi", v.Zavozedi); }

void ReadJSON(base::json::Reader& r, VPluginResultItem& v) { r.Field("name", v.Name).Field("result", v.Result); }

void ReadJSON(base::json::Reader& r, VObjectResult& v) {
    r.Field("hits", v.Hits).Field("name", v.Name).Field("type", v.Type);
}

void ReadJSON(base::json::Reader& r, ZavozediResponse& v) { r.Field("zavozedi", v.Zavozedi); }

}  // namespace sv::activitymonitor::zavozedi::models
