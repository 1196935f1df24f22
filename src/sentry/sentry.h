#pragma once
// Error reporting for the whole process: set-up, the before-send hook, and the reporting functions.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "sentry/event.h"
#include "sentry/hub.h"

namespace sv::sentry {

// Host names under the hosting panel's temporary domain never report.
inline constexpr std::string_view kPanelTempDomain = "tmp.sorvan.host";
// The longest POST/PUT body a report carries.
inline constexpr size_t kMaxRequestBody = 4096;

// The service's own build version ("2.0.2-1"), the release of reports when no product version is loaded.
std::string ServiceVersion();

// Whether a host name ends with a dot and the panel's temporary domain.
bool IsPanelTempHost(std::string_view hostname);

// Sets the process-wide client up once (later calls do nothing). Never fails its caller: problems are logged and
// leave reporting off.
void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment);

// The hook every event passes before it is sent: the tags "ip_address" and "full_version", and POST/PUT bodies
// cut to kMaxRequestBody bytes.
Event BeforeSend(Event event, std::string_view localIP);

using Fingerprint = std::vector<std::string>;
using FingerprintModifier = std::function<Fingerprint(Fingerprint, const base::Error&)>;

// "context_canceled" or "deadline_exceeded" in front when the error is (or wraps) that end of a context.
Fingerprint ContextBasedModifier(Fingerprint fingerprint, const base::Error& err);

// Reports err with a fingerprint, through the hub of the request served on this thread (where the fingerprint
// stays for the request's later reports) or else through a clone of the process hub. The modifiers run, in order,
// only on a non-empty fingerprint.
void CaptureExceptionWithFingerprint(const base::Context& ctx, Fingerprint fingerprint, const base::Error& err,
                                     const std::vector<FingerprintModifier>& modifiers = {});

// Reports err through the request's hub when this thread serves one, else through a clone of the process hub.
void CaptureException(const base::Error& err);

// Logs msg at error level with the field "error" (left out when err is empty), then reports through a clone of the
// process hub.
void LogErrorAndCaptureException(const log::Logger& logger, std::string_view msg,
                                 const std::optional<base::Error>& err);
// The same, then waits up to 5 seconds for delivery.
void LogErrorCaptureExceptionAndFlush(const log::Logger& logger, std::string_view msg,
                                      const std::optional<base::Error>& err);

// For a catch (...) block at the top of a task: when reporting is enabled in the configuration, reports the
// exception being handled, waits up to 15 seconds for delivery and logs "flush panic to sentry"; then rethrows it.
[[noreturn]] void CapturePanic();

// Runs fn; an exception leaving it goes through CapturePanic.
template <typename F>
decltype(auto) WithCapturePanic(F&& fn) {
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        CapturePanic();
    }
}

// Flushes reports for up to 5 seconds, logs msg at fatal level (field "error" unless err is empty), exits 1.
[[noreturn]] void Fatal(std::string_view msg, const std::optional<base::Error>& err);

// Waits for the process client to deliver what is pending; false when it could not within the timeout.
bool Flush(std::chrono::milliseconds timeout);

}  // namespace sv::sentry
