/*
 * Sends an already encoded JSON text as the response body, or turns an encoding failure into a
 * captured event, a log entry and a 500 reply. The default WriteBody serves sources that write
 * themselves piecewise.
 */
#include "helpers/json_responder.h"

#include "log/log.h"
#include "sentry/hub.h"
#include "sentry/request_hub.h"

namespace sv::helpers {

void JsonResponder::WriteEncoded(const base::Result<std::string>& encoded) {
    if (!encoded) {
        // Prefers the hub of the request this thread is handling and falls back to the current
        // one.
        auto hub = sentry::ThreadRequestHub();
        (hub ? hub : sentry::CurrentHub())->Clone()->CaptureException(encoded.error());
        log::Instance().Error("error encoding response", {log::Err(encoded.error())});
        // The plain-text error reply with an empty message; a status already sent stays as it was.
        w_->SetHeader("Content-Type", "text/plain; charset=utf-8");
        w_->SetHeader("X-Content-Type-Options", "nosniff");
        // A length set for the intended body wouldn't match this one-byte reply.
        w_->DelHeader("Content-Length");
        w_->WriteHeader(500);
        (void)w_->Write("\n");
        return;
    }
    if (auto ok = w_->Write(*encoded); !ok) log::Instance().Error("error writing response", {log::Err(ok.error())});
}

}  // namespace sv::helpers

namespace sv::helpers {

base::Status ResponseWriter::WriteBody(std::shared_ptr<BodySource> body) {
    // The whole body is collected in memory first, so a source that fails midway sends nothing.
    base::StringWriter sink;
    if (auto st = body->WriteTo(sink); !st) return st;
    return Write(sink.Data());
}

}  // namespace sv::helpers
