#pragma once
// The error-reporting step of the HTTP API: a hub per request, bound to the thread that serves the request.
#include <chrono>
#include <memory>

#include "sentry/event.h"
#include "sentry/hub.h"

namespace sv::sentry {

class RequestHub {
public:
    // Reuses the hub already bound to this thread, else clones the process hub; records the request on it and
    // binds it here until destroyed.
    explicit RequestHub(RequestData request);
    ~RequestHub();
    RequestHub(const RequestHub&) = delete;
    RequestHub& operator=(const RequestHub&) = delete;

    Hub& GetHub() const { return *hub_; }

    // For the step's catch (...) block: reports the exception with the request, waits up to timeout for its
    // delivery and rethrows it for the recovery step.
    [[noreturn]] void Repanic(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<Hub> previous_;
};

// The hub a RequestHub bound to this thread, or nullptr.
std::shared_ptr<Hub> ThreadRequestHub();

}  // namespace sv::sentry
