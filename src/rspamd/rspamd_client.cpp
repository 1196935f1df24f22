/*
 * Turns client calls into HTTP requests over the controller's socket. doRequest builds and sends a
 * request and reduces the outcome to a body or an error, and the methods that return data decode
 * that body from JSON. LearnHam builds its own request instead, because it sends a file, waits
 * longer and does not treat an error status as a failure.
 */
#include "rspamd/rspamd_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "rspamd/stat/error_resp.h"
#include "sentry/sentry.h"

namespace sv::rspamd {

namespace {

// The controller is sent bodies of unknown length, as a stream.
base::HttpRequest newRequest(const std::string& method, const std::string& url, const std::string& socket,
                             std::chrono::milliseconds timeout) {
    base::HttpRequest req;
    req.method = method;
    req.url = url;
    req.unixSocket = socket;
    req.timeout = timeout;
    return req;
}

// Requests without a payload, the GETs and the POST to statreset, skip this and get neither
// header.
void streamBody(base::HttpRequest& req, std::string contentType) {
    req.headers.Set("Content-Type", std::move(contentType));
    req.headers.Set("Transfer-Encoding", "chunked");
}

}  // namespace

// Supplies the process logger and the error-reporting service; the constructor below takes both
// from the caller, so reports can be directed elsewhere.
client::client(std::string address, std::string socketAddress)
    : client(std::move(address), std::move(socketAddress),
             log::Instance().With({log::String("component", "rspamdClient")}),
             [](const base::Error& e) { sentry::CaptureException(e); }) {}

client::client(std::string address, std::string socketAddress, log::Logger logger, Reporter report)
    : address_(std::move(address)),
      socketAddress_(std::move(socketAddress)),
      logger_(std::move(logger)),
      report_(std::move(report)) {}

std::string client::url(const std::string& endpoint) const { return fmt::format("{}/{}", address_, endpoint); }

base::Result<std::string> client::doRequest(const base::Context& ctx, const std::string& method,
                                            const std::string& endpoint,
                                            const std::optional<std::string>& payload) const {
    const std::string fullURL = url(endpoint);
    logger_.Debug("running request", {log::String("method", method), log::String("endpoint", fullURL)});
    if (auto bad = base::CheckURL(fullURL))
        return base::Fail(base::Errorf("faield to build {} request: {}", method, *bad));

    base::HttpRequest req = newRequest(method, fullURL, socketAddress_, kRequestTimeout);
    if (payload) {
        req.body = *payload;
        streamBody(req, "application/json");
    }
    auto resp = http_.Do(ctx, req);
    if (!resp) {
        const base::Error& err = resp.error();
        // The status line arrived and the body broke off (or ran out of time) while being read.
        if (err.Is(base::ErrUnexpectedEOF())) {
            return base::Fail(
                base::Errorf("{} {}, failed to read body: {}", method, fullURL, base::ErrUnexpectedEOF()));
        }
        // A timeout while reading the body is recognised by the end of its text alone. This string
        // must match the HTTP client's wording; if they drift apart, such a timeout is reported as
        // a failed request instead.
        if (constexpr std::string_view kReadingBody =
                "context deadline exceeded (Client.Timeout or context "
                "cancellation while reading body)";
            err.Text().ends_with(kReadingBody)) {
            return base::Fail(base::Errorf("{} {}, failed to read body: {}", method, fullURL, kReadingBody));
        }
        return base::Fail(base::Errorf("{} {} request failed: {}", method, fullURL, err));
    }
    // 204 passes and 302 fails: a redirect that gets this far counts as an error.
    if (resp->status > 299) {
        stat::ErrorResp errResp;
        // The controller's own explanation is added when the body decodes as an ErrorResp. Any
        // other body, such as plain text, still gives an error, with the status alone.
        if (base::json::Unmarshal(resp->body, errResp)) {
            return base::Fail(base::Errorf("{} {} request to rspamd finished with status code {}, error: {}", method,
                                           fullURL, resp->status, errResp.String()));
        }
        return base::Fail(
            base::Errorf("{} {} request to rspamd finished with status code {}", method, fullURL, resp->status));
    }
    // Returning the member without the move would copy the whole body.
    return std::move(resp->body);
}

base::Result<stat::StatResetResp> client::StatReset() const {
    SV_ASSIGN_OR_RETURN(auto body, doRequest(base::Context::Background(), "POST", "statreset"));
    // Logged before decoding: the request has already reset the counters, so a body that fails to
    // decode cannot be fetched again.
    logger_.Debug("raw result", {log::String("data", body)});

    stat::StatResetResp resp;
    if (auto st = base::json::Unmarshal(body, resp); !st) {
        return base::Fail(base::Wrap(st.error(), "error unmarshalling '{}' body", "statreset"));
    }
    // The limit itself passes: 100000 is quiet, 100001 in either counter is reported. The report
    // changes nothing for the caller, who still gets the counters.
    if (resp.Actions.NoActionint > kAbnormalStatValue || resp.Actions.Reject > kAbnormalStatValue) {
        report_(base::Errorf("abnormal stat value, statResetResp: {}, rawData: {}, ", resp.String(), body));
    }
    return resp;
}

base::Result<std::vector<stat::RspamdHistoryResp>> client::GetHistory() const {
    // Like StatReset, this takes no context, so the caller cannot cancel it and kRequestTimeout
    // bounds the wait.
    SV_ASSIGN_OR_RETURN(auto body, doRequest(base::Context::Background(), "GET", "history"));
    logger_.Debug("raw result", {log::String("data", body)});

    std::vector<stat::RspamdHistoryResp> resp;
    if (auto st = base::json::Unmarshal(body, resp); !st) {
        return base::Fail(base::Wrap(st.error(), "error unmarshalling '{}' body", "history"));
    }
    return resp;
}

// Reads the switch from the same path that PostExecutableAttachmentsFilteringSettings writes to,
// with the same JSON type in both directions.
base::Result<stat::FilteringSettings> client::GetFilteringSettings(const base::Context& ctx) const {
    SV_ASSIGN_OR_RETURN(auto body, doRequest(ctx, "GET", "plugins/sv/attachment_filter"));
    stat::FilteringSettings settings;
    if (auto st = base::json::Unmarshal(body, settings); !st) {
        return base::Fail(base::Errorf("failed to decode response body: {}", st.error()));
    }
    return settings;
}

base::Result<std::vector<stat::RspamdIncomingStatResp>> client::GetIncomingStats(const base::Context& ctx) const {
    // A failed request leaves here with the method and URL already in its text, so only a decoding
    // failure needs words of its own below.
    SV_ASSIGN_OR_RETURN(auto body, doRequest(ctx, "GET", "sv/in_stat"));
    std::vector<stat::RspamdIncomingStatResp> stats;
    if (auto st = base::json::Unmarshal(body, stats); !st) {
        return base::Fail(base::Errorf("failed to decode response body: {}", st.error()));
    }
    return stats;
}

base::Status client::PostExecutableAttachmentsFilteringSettings(const base::Context& ctx, bool allow) const {
    auto payload = base::json::Marshal(stat::FilteringSettings{.AllowWindowsExecutableAttachments = allow});
    if (!payload) return base::Fail(base::Errorf("failed to marshal payload: {}", payload.error()));
    // The answer's body is ignored; a status of 299 or below is enough for success.
    SV_TRY(doRequest(ctx, "POST", "plugins/sv/attachment_filter", *payload));
    return base::Ok();
}

base::Status client::LearnHam(const base::Context& ctx, const std::string& fullPath) const {
    // Opening first makes a missing or unreadable file fail before anything is sent. The
    // descriptor must stay open until Do returns, because the request names its body through it:
    // descriptor 7 becomes /proc/self/fd/7. UniqueFd closes it on every way out.
    base::UniqueFd file(::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        // errno is read right after the failed open, before another call can change it.
        auto cause = base::PathError("open", fullPath, errno);
        return base::Fail(base::Wrap(cause, "failed to open file at LearnHam method"));
    }
    const std::string fullURL = url("learnham");
    if (auto bad = base::CheckURL(fullURL)) {
        return base::Fail(base::Wrap(*bad, "failed to construct a NewRequestWithContext"));
    }
    base::HttpRequest req = newRequest("POST", fullURL, socketAddress_, kLearnHamTimeout);
    // The descriptor opened above, so the body is the file that was checked even if the path changes meanwhile.
    req.bodyFile = fmt::format("/proc/self/fd/{}", file.get());
    streamBody(req, "application/x-www-form-urlencoded");

    auto resp = http_.Do(ctx, req);
    if (!resp) {
        return base::Fail(base::Wrap(resp.error(), "failed to get response from /learnham endpoint"));
    }
    // The status is only logged, never checked: a 500 still ends in Ok, so this line is where a
    // refused message shows.
    logger_.Info("learnHam results", {log::String("fullPath", fullPath), log::Int("statusCode", resp->status)});
    return base::Ok();
}

// The client copies both settings. Since NewClient calls this once, later changes to the
// configuration do not reach the process-wide client.
std::shared_ptr<Client> newClient() {
    const auto& cfg = config::Instance();
    return std::make_shared<client>(cfg.Stat.RspamdCtlAddress, cfg.Stat.RspamdSocketAddress);
}

}  // namespace sv::rspamd
