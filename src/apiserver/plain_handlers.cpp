// The two routes without access steps: the health check and the product's version.
#include "apiserver/api_http_server.h"
#include "version/packages.h"

namespace sv::apiserver {

void WriteJSON(base::json::ObjectWriter& w, const HealthResponse& h) { w.Field("Status", h.Status); }

StepResult healthHandler(helpers::ResponseWriter&, Request&) { return Respond(200, HealthResponse{"ok"}); }

StepResult APIHTTPServer::getSorvanVersion(helpers::ResponseWriter&, Request&) { return Respond(200, version::SV()); }

}  // namespace sv::apiserver
