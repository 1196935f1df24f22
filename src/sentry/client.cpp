#include "sentry/client.h"

#include <fmt/format.h>

#include <cstdio>

#include "sentry/sentry.h"

namespace sv::sentry {

base::Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
    SV_ASSIGN_OR_RETURN(auto dsn, Dsn::Parse(options.dsn));
    return std::shared_ptr<Client>(new Client(std::move(options), std::move(dsn)));
}

Client::Client(ClientOptions options, Dsn dsn) : options_(std::move(options)) {
    options_.transport.debug = options_.debug;
    if (options_.transport.client.empty()) options_.transport.client = "sv-quarantine/" + ServiceVersion();
    transport_ = std::make_unique<Transport>(std::move(dsn), options_.transport);
}

std::string Client::CaptureEvent(Event ev, const Scope& scope) {
    if (ev.eventID.empty()) ev.eventID = NewEventID();
    if (ev.timestamp == std::chrono::system_clock::time_point{}) ev.timestamp = std::chrono::system_clock::now();
    if (ev.serverName.empty()) ev.serverName = options_.serverName;
    if (ev.release.empty()) ev.release = options_.release;
    if (ev.environment.empty()) ev.environment = options_.environment;
    for (const auto& [k, v] : scope.tags) ev.tags.try_emplace(k, v);
    if (ev.fingerprint.empty()) ev.fingerprint = scope.fingerprint;
    if (!ev.request && scope.request) ev.request = scope.request;

    if (options_.beforeSend) ev = options_.beforeSend(std::move(ev));
    // Last, so that no hook or caller can put a credential back.
    if (ev.request) SanitizeRequest(*ev.request);

    std::string id = ev.eventID;
    auto envelope = BuildEnvelope(ev, std::chrono::system_clock::now());
    if (!envelope) {
        if (options_.debug) fmt::print(stderr, "[Sentry] Event dropped: {} [{}]\n", envelope.error(), id);
        return "";
    }
    if (!transport_->Send(std::move(*envelope))) {
        if (options_.debug) fmt::print(stderr, "[Sentry] Event dropped: queue full or rate limited [{}]\n", id);
        return "";
    }
    if (options_.debug) fmt::print(stderr, "[Sentry] Queued {} event [{}]\n", LevelName(ev.level), id);
    return id;
}

}  // namespace sv::sentry
