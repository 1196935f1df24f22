#pragma once
// The reporting client: stamps events with the process's options, runs the before-send hook and queues them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sentry/dsn.h"
#include "sentry/event.h"
#include "sentry/transport.h"

namespace sv::sentry {

// What a hub adds to each event it reports.
struct Scope {
    std::map<std::string, std::string> tags;
    std::vector<std::string> fingerprint;
    std::optional<RequestData> request;
};

using BeforeSendFunc = std::function<Event(Event)>;

struct ClientOptions {
    std::string dsn;
    bool debug = false;
    std::string serverName;
    std::string release;
    std::string environment;
    BeforeSendFunc beforeSend;
    TransportOptions transport;
};

class Client {
public:
    // Fails when the DSN does not parse (the error never shows the key).
    static base::Result<std::shared_ptr<Client>> New(ClientOptions options);

    // Completes the event from the options and the scope, runs the hook and queues it.
    // Answers the event id, or "" when the event was dropped.
    std::string CaptureEvent(Event event, const Scope& scope);
    bool Flush(std::chrono::milliseconds timeout) { return transport_->Flush(timeout); }
    const ClientOptions& Options() const { return options_; }
    const Transport& GetTransport() const { return *transport_; }

private:
    Client(ClientOptions options, Dsn dsn);

    ClientOptions options_;
    std::unique_ptr<Transport> transport_;
};

}  // namespace sv::sentry
