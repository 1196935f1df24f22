// The administrator's aggregated sender-object view.
#include <chrono>

#include "activitymonitor/aggregated_view.h"
#include "apiserver/api_http_server.h"
#include "apiserver/util/parse.h"
#include "base/query.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace {
constexpr std::chrono::seconds kViewTimeout{15};
}  // namespace

StepResult APIHTTPServer::activityMonitorStats(helpers::ResponseWriter&, Request& r) {
    const auto q = base::ParseQuery(r.rawQuery);
    // The parse helpers return plain values and take the parameter's name and the logger, so a
    // malformed parameter has no path to a 400 in this handler.
    const bool whitelistedOnly = util::ParseBoolean(q.Get("whitelisted_only"), "whitelisted_only", logger_);
    const bool rateLimitedOnly = util::ParseBoolean(q.Get("rate_limited_only"), "rate_limited_only", logger_);
    // Asking for both filters answers 200 without a tree: the view is not queried, and the log
    // warning is the one trace of the reason.
    if (whitelistedOnly && rateLimitedOnly) {
        logger_.Warn("whitelisted_only and rate_limited_only params can't be used simultaneously");
        return Status(200);
    }

    activitymonitor::AggregatedView view;
    view.AccountFilter = q.Get("account_name");
    view.DomainFilter = q.Get("domain");
    view.SenderEmailFilter = q.Get("sender_email");
    view.ScriptFilter = q.Get("script_name");
    view.WhitelistedOnly = whitelistedOnly;
    view.RateLimitedOnly = rateLimitedOnly;
    view.Since = util::ParseInt64(q.Get("since"), "since", logger_);
    view.PageLimit = util::ParseInt(q.Get("limit"), "limit", logger_);
    view.PageOffset = util::ParseInt(q.Get("offset"), "offset", logger_);
    view.OrderByKey = q.Get("order_by");

    // The query gets 15 seconds at most, or less if the request's context ends sooner. Cancelling
    // before the result is examined releases the timeout on the failure path as well as on
    // success.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, kViewTimeout);
    auto tree = view.Select(ctx);
    cancel();
    if (!tree) {
        sentry::CaptureException(tree.error());
        return Refuse(500, tree.error());
    }
    return Respond(200, std::move(*tree));
}

}  // namespace sv::apiserver
