#pragma once
// The shutdown handler: how a part that meets a critical error stops the whole service.
#include <functional>
#include <string_view>

namespace sv::sentry {

// Stores the stop function (the run command registers the root cancel).
void SetCallback(std::function<void()> stop);
// Logs reason at error level with the error "critical error", reports it and flushes for up to 5 seconds, then
// calls the stop function when one is registered.
void Shutdown(std::string_view reason);

}  // namespace sv::sentry
