/*
 * Holds one process-wide stop function behind a mutex. Shutdown reports first and stops second, so
 * the report gets its time to leave before the service begins to end.
 */
#include "sentry/shutdown.h"

#include <utility>

#include "base/thread_annotations.h"
#include "log/log.h"
#include "sentry/sentry.h"

namespace sv::sentry {

namespace {

struct ShutdownHandler {
    base::Mutex mu;
    std::function<void()> stop GUARDED_BY(mu);
    log::Logger logger = defaultLogger().With({log::String("component", "shutdownHandler")});

    // The handler's logger keeps the process logger's settings from before the configuration was read.
    static log::Logger defaultLogger() {
        auto made = log::NewLogger("", false, {});
        return made ? *made : log::Instance();
    }

    void shutdown(std::string_view reason) {
        LogErrorCaptureExceptionAndFlush(logger, reason, base::Error("critical error"));
        std::function<void()> fn;
        {
            base::MutexLock lock(mu);
            // Copied so that fn runs without the lock; a stop function that calls SetCallback
            // would otherwise deadlock.
            fn = stop;
        }
        if (fn) fn();
    }
};

ShutdownHandler& handler() {
    // Never deleted, so it stays usable while other static objects are destroyed at exit.
    static auto* h = new ShutdownHandler();
    return *h;
}

}  // namespace

void SetCallback(std::function<void()> stop) {
    auto& h = handler();
    base::MutexLock lock(h.mu);
    h.stop = std::move(stop);
}

void Shutdown(std::string_view reason) { handler().shutdown(reason); }

}  // namespace sv::sentry
