/*
 * Connects the process to the error-reporting client and offers the calls that report through it.
 * Init builds the client and binds it to the process hub; a disabled setting, a panel host or a
 * failed client leaves nothing bound. The capture functions differ in the hub they use:
 * CaptureException and its fingerprint variant prefer the hub of the request on this thread, the
 * logging variants take a fresh clone, and CapturePanic uses the process hub itself. The client
 * passes events through BeforeSend, which gets the address found once at set-up.
 */
#include "sentry/sentry.h"

#include <unistd.h>

#include <climits>
#include <exception>

#include "base/once.h"
#include "config/config.h"
#include "sentry/local_ip.h"
#include "sentry/request_hub.h"
#include "version/packages.h"
#include "version/version.h"

namespace sv::sentry {

namespace {

using std::chrono::milliseconds;

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return "";
    // POSIX does not promise a terminator when the name is cut to fit, so the last byte is set by
    // hand.
    buf[HOST_NAME_MAX] = '\0';
    return buf;
}

// Puts a backslash before each regex metacharacter, so "a.b" becomes "a\.b"; unescaped, the dot
// would match any character and "axb" would pass.
std::string escapeRegex(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

void setUp(bool enabled, const std::string& dsn, bool debug, const std::string& environment) {
    auto logger = log::Instance();
    if (!enabled) {
        logger.Debug("sentry disabled");
        return;
    }
    std::string host = hostName();
    if (IsPanelTempHost(host)) {
        logger.Debug("sentry disabled for a host of the panel's temporary domain", {log::String("hostname", host)});
        return;
    }
    std::string ip;
    if (auto found = GetLocalIP()) {
        ip = *found;
    } else {
        // Not fatal: ip stays empty and set-up goes on, so reports then carry an empty
        // "ip_address" tag.
        logger.Error("failed to get IP address", {log::Err(found.error())});
    }

    ClientOptions o;
    o.dsn = dsn;
    o.debug = debug;
    o.serverName = host;
    o.release = version::SVVersion();
    if (o.release.empty()) o.release = ServiceVersion();
    o.environment = environment.empty() ? "dev" : environment;
    // The hook outlives this function, so it holds its own copy of ip.
    o.beforeSend = [ip](Event ev) { return BeforeSend(std::move(ev), ip); };
    auto client = Client::New(std::move(o));
    if (!client) {
        logger.Error("failed to initialize sentry", {log::Err(client.error())});
        return;
    }
    CurrentHub()->BindClient(std::move(*client));
}

void logError(const log::Logger& logger, std::string_view msg, const std::optional<base::Error>& err) {
    log::Fields f;
    if (err) f.push_back(log::Err(*err));
    logger.Error(msg, std::move(f));
}

void report(Hub& hub, std::string_view msg, const std::optional<base::Error>& err) {
    if (err) {
        hub.CaptureException(*err);
    } else {
        hub.CaptureMessage(msg);
    }
}

}  // namespace

std::string ServiceVersion() { return version::Version(); }

bool IsPanelTempHost(std::string_view hostname) {
    // StringMatch accepts a match anywhere in the text, so "$" ties the domain to the end. The
    // escaped dot in front means the bare domain does not match, nor does a longer label that
    // merely ends in the same letters.
    return StringMatch(".*\\." + escapeRegex(kPanelTempDomain) + "$", hostname);
}

void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment) {
    // A failed product-version load is reported from now on (dropped while reporting is off).
    version::SetErrorReporter([](const base::Error& err) { CurrentHub()->Clone()->CaptureException(err); });
    static base::Once once;
    once.Do([&] { setUp(enabled, dsn, debug, environment); });
}

Event BeforeSend(Event ev, std::string_view localIP) {
    ev.tags["ip_address"] = std::string(localIP);
    ev.tags["full_version"] = std::string(version::Full());
    // The limit counts bytes: a body of 4096 stays whole, one of 5000 loses its last 904.
    if (ev.request && (ev.request->method == "POST" || ev.request->method == "PUT") &&
        ev.request->data.size() > kMaxRequestBody) {
        ev.request->data.resize(kMaxRequestBody);
    }
    return ev;
}

Fingerprint ContextBasedModifier(Fingerprint fingerprint, const base::Error& err) {
    const char* front = nullptr;
    if (base::Is(err, base::ErrCanceled())) {
        front = "context_canceled";
    } else if (base::Is(err, base::ErrDeadlineExceeded())) {
        front = "deadline_exceeded";
    }
    // The marker goes first and the rest keeps its order: {"db"} becomes {"context_canceled",
    // "db"}.
    if (front) fingerprint.insert(fingerprint.begin(), front);
    return fingerprint;
}

void CaptureExceptionWithFingerprint(const base::Context&, Fingerprint fingerprint, const base::Error& err,
                                     const std::vector<FingerprintModifier>& modifiers) {
    std::shared_ptr<Hub> hub = ThreadRequestHub();
    if (!hub) hub = CurrentHub()->Clone();
    // Without this test ContextBasedModifier would turn an empty fingerprint into one holding just
    // its marker. The size is tested again below because a modifier may return an empty list.
    if (!fingerprint.empty()) {
        for (const auto& m : modifiers) fingerprint = m(std::move(fingerprint), err);
    }
    if (!fingerprint.empty()) hub->SetFingerprint(std::move(fingerprint));
    hub->CaptureException(err);
}

void CaptureException(const base::Error& err) {
    std::shared_ptr<Hub> hub = ThreadRequestHub();
    if (!hub) hub = CurrentHub()->Clone();
    hub->CaptureException(err);
}

void LogErrorAndCaptureException(const log::Logger& logger, std::string_view msg,
                                 const std::optional<base::Error>& err) {
    logError(logger, msg, err);
    report(*CurrentHub()->Clone(), msg, err);
}

void LogErrorCaptureExceptionAndFlush(const log::Logger& logger, std::string_view msg,
                                      const std::optional<base::Error>& err) {
    LogErrorAndCaptureException(logger, msg, err);
    CurrentHub()->Flush(milliseconds(5000));
}

void CapturePanic() {
    auto panic = std::current_exception();
    if (!panic) std::terminate();  // not inside a catch block: a bug
    // With reporting off this step is skipped, but the exception is still rethrown to the caller.
    if (config::Instance().Sentry.Enabled) {
        CurrentHub()->CaptureRecovered(panic);
        bool flushed = CurrentHub()->Flush(milliseconds(15000));
        log::Instance().Info("flush panic to sentry", {log::Bool("flush", flushed)});
    }
    std::rethrow_exception(panic);
}

void Fatal(std::string_view msg, const std::optional<base::Error>& err) {
    // Flushing comes first because the fatal log call ends the process, and reports still queued
    // would be lost with it.
    CurrentHub()->Flush(milliseconds(5000));
    log::Fields f;
    if (err) f.push_back(log::Err(*err));
    log::Instance().Fatal(msg, std::move(f));
}

bool Flush(milliseconds timeout) { return CurrentHub()->Flush(timeout); }

}  // namespace sv::sentry
