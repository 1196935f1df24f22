#pragma once
// The route chain and the middlewares every request passes: recovery, error reporting and no-cache.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/call_sample_sink.h"
#include "apiserver/failed_lines.h"
#include "apiserver/middlewares.h"
#include "apiserver/router.h"
#include "base/context.h"
#include "sentry/event.h"
#include "stat/metrics/api_call_sample.h"

namespace sv::apiserver {

// Thrown by a handler that wants the connection closed without an answer; the recovery lets it pass silently.
struct AbortHandler {};

// Runs the steps in order up to the first that fails; the last one that ran gives the status and the value. The
// value is encoded before the status goes out, so a value that cannot be encoded answers 500 without a body.
// Then: the status (with "Content-Type: application/json" when there is a body), one call sample, the log line,
// the body. A failed request's line is written when `failed` allows it (one FailedLines for all the routes of a
// router; none gives the chain one of its own); the lines held back are said once a minute, by whichever request
// comes then, as "N request failed lines suppressed".
HttpHandler chain(std::vector<Middlewares> steps, std::shared_ptr<CallSampleSink> sink,
                  std::shared_ptr<FailedLines> failed = nullptr);

// The chain's lines keep this much of the request URI (base::CutText), and a "request failed" line this much of
// its error: a line is at most about 1 KiB, whatever the request.
inline constexpr size_t kMaxChainURIBytes = 256;
inline constexpr size_t kMaxFailedErrorBytes = 512;

// The samples wait in memory until the collector takes them: the path and each parameter name and value keep at
// most this many bytes (base::CutText), and a query gives at most kMaxSampleParams parameters, the names after
// them counted under kSampleParamsLeftOut ("(12 more parameters)").
inline constexpr size_t kMaxSampleTextBytes = 1024;
inline constexpr size_t kMaxSampleParams = 64;
inline constexpr std::string_view kSampleParamsLeftOut = "\u2026";

// The sample of one call: the decoded path, the caller header, the method, the status, the query (several values
// of a name joined with ","), whole milliseconds since start.
stat::metrics::APICallSample BuildCallSample(const Request& r, int status, base::Clock::time_point start);
void grubCallStat(CallSampleSink& sink, const Request& r, int status, base::Clock::time_point start);

// Turns an exception below it into 503 (when no status went out yet), a log line, the stack on standard error and
// a sample with status 503 and duration 0.
Middleware recoverMiddleware(std::shared_ptr<CallSampleSink> sink);
// Gives the request its reporting hub with the request on it (credentials left out, the spam filter's token
// masked, at most the first 4096 body bytes read); an exception passing through is reported, delivery awaited up
// to 2 seconds, and thrown on.
Middleware reportingMiddleware();
// Drops the request's validators and marks the answer as not to be cached; expires is the fixed "Expires" text.
Middleware noCacheMiddleware(std::string expires);
// The Unix epoch as strftime("%a, %d %b %Y %H:%M:%S %Z") in the local time zone.
std::string EpochExpires();

// The text with every occurrence of the spam filter's token (as it is and %-escaped) masked: log lines, samples and
// reports never carry it.
std::string MaskToken(std::string text);

// What a report says of the request. Secret headers are left out and every occurrence of token (as it is and
// %-escaped) is masked.
sentry::RequestData RequestDataOf(const Request& r, std::string_view token, std::string_view body = {});

}  // namespace sv::apiserver
