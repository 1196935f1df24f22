#pragma once
// A hub pairs a scope (tags, fingerprint, request) with the client; clones share the client, not the scope.
// Any thread may call any member (the process hub is shared by all); `mu_` guards the client and the scope.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "sentry/client.h"

namespace sv::sentry {

class Hub {
public:
    Hub() = default;
    Hub(std::shared_ptr<Client> client, Scope scope) : client_(std::move(client)), scope_(std::move(scope)) {}

    std::shared_ptr<Hub> Clone() const;
    std::shared_ptr<Client> GetClient() const;
    void BindClient(std::shared_ptr<Client> client);

    void SetTag(std::string key, std::string value);
    void SetFingerprint(std::vector<std::string> fingerprint);
    void SetRequest(RequestData request);
    Scope GetScope() const;

    // Each answers the event id, or "" when nothing was sent (no client, queue full).
    std::string CaptureException(const base::Error& err);
    std::string CaptureMessage(std::string_view message);
    // A caught exception: base::Panic and unknown values as a message, base::Error and std::exception as an
    // exception.
    std::string CaptureRecovered(std::exception_ptr panic);
    std::string CaptureEvent(Event event);

    // Waits for the client's queue; false without a client or when the timeout passed.
    bool Flush(std::chrono::milliseconds timeout) const;

private:
    mutable base::Mutex mu_;
    std::shared_ptr<Client> client_ GUARDED_BY(mu_);
    Scope scope_ GUARDED_BY(mu_);
};

// The process-wide hub; it has no client until reporting is set up.
std::shared_ptr<Hub> CurrentHub();

// The exception values of an error: its causes oldest first, the error itself last.
std::vector<ExceptionValue> ExceptionChain(const base::Error& err);

}  // namespace sv::sentry
