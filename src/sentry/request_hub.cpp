/*
 * Keeps one hub per thread in a thread-local slot: the constructor saves the slot's old value
 * before filling it and the destructor puts it back, so nested objects must end in reverse order,
 * on the thread that made them.
 */
#include "sentry/request_hub.h"

#include <exception>

namespace sv::sentry {

namespace {

thread_local std::shared_ptr<Hub> tRequestHub;

}  // namespace

std::shared_ptr<Hub> ThreadRequestHub() { return tRequestHub; }

RequestHub::RequestHub(RequestData request) : previous_(tRequestHub) {
    hub_ = previous_ ? previous_ : CurrentHub()->Clone();
    hub_->SetRequest(std::move(request));
    tRequestHub = hub_;
}

RequestHub::~RequestHub() { tRequestHub = previous_; }

void RequestHub::Repanic(std::chrono::milliseconds timeout) {
    auto panic = std::current_exception();
    if (panic) {
        hub_->CaptureRecovered(panic);
        hub_->Flush(timeout);
        std::rethrow_exception(panic);
    }
    std::terminate();  // called outside a catch block: a bug
}

}  // namespace sv::sentry
