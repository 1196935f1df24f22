#pragma once
// The service's one HTTP API: one router served on the Unix socket (local users, known by the peer credentials of
// their connection) and on the TCP address (the spam filter, with its token).
//
//   auto srv = apiserver::NewAPIHTTPServer(cfg.Server.APIVersion, cfg.Server.Address, cfg.Server.SocketAddress,
//                                          cfg.Server.RspamdToken, ctrl);
//   if (!srv) sentry::Fatal("error initializing API server", srv.error());
//   auto served = (*srv)->Run(cmd::RootContext());   // returns after the drain of at most 10 s
//   cmd::RootCancel()();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activitymonitor/http_api.h"
#include "apiserver/call_sample_sink.h"
#include "apiserver/http_server.h"
#include "apiserver/middlewares.h"
#include "apiserver/router.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "controllers/email_controller.h"
#include "log/log.h"
#include "models/email_params.h"
#include "rspamd/client.h"
#include "users/user_provider.h"

namespace sv::apiserver {

// How long the stop lets open requests finish.
inline constexpr std::chrono::seconds kShutdownTimeout{10};

// A server answers on the socket path: the start must not take its socket over.
const base::Error& ErrSocketInUse();

// Whether the value of an "Authorization" header carries the configured token, as the token step reads it.
bool CarriesRspamdToken(std::string_view authorization);

// The pieces a server takes from the process unless given; tests give their own.
struct ServerDeps {
    std::shared_ptr<users::UserProvider> userProvider;   // users::NewUserProvider()
    std::shared_ptr<const rspamd::Client> rspamdClient;  // rspamd::NewClient()
    std::shared_ptr<CallSampleSink> samples;             // DefaultCallSampleSink()
    // The search of held messages: EmailParams::Select.
    std::function<base::Result<models::EmailResponse>(models::EmailParams&)> selectEmails;
};

class APIHTTPServer;

// One step of a route's list: a method of the server or a function that needs none.
class Step {
public:
    using Method = StepResult (APIHTTPServer::*)(helpers::ResponseWriter&, Request&);
    using Function = StepResult (*)(helpers::ResponseWriter&, Request&);
    Step(Method m) : method_(m) {}      // NOLINT: route tables list steps plainly
    Step(Function f) : function_(f) {}  // NOLINT
    Middlewares Bind(APIHTTPServer& s) const;

private:
    Method method_ = nullptr;
    Function function_ = nullptr;
};

// One line of the route table: the steps run in order, the handler last.
struct Route {
    std::string_view method;
    std::string_view path;
    std::vector<Step> steps;
    bool underPrefix = true;  // false: the path stands outside "/quarantine/api/<version>"
};

class APIHTTPServer : public std::enable_shared_from_this<APIHTTPServer> {
public:
    // Serves until ctx ends or a listener fails, then stops both listeners once, lets open requests finish for up
    // to kShutdownTimeout and returns. The socket file is made (its directory too) with mode 0666 and removed on
    // the way out. The result is an error when a listener could not be set up or stopped outside a shutdown (each
    // logged here), or when another server answers on the socket path (ErrSocketInUse, not logged: its file stays).
    base::Status Run(const base::Context& ctx);

    // The router, as both listeners serve it.
    void ServeHTTP(Response& w, Request& r) const;

    // The routes of the API in the order they are registered. A new route is one line here.
    static const std::vector<Route>& Routes();

    // Access steps.
    StepResult getToken(helpers::ResponseWriter& w, Request& r);
    StepResult isRspamd(helpers::ResponseWriter& w, Request& r);
    StepResult propagateAccountName(helpers::ResponseWriter& w, Request& r);
    StepResult isRoot(helpers::ResponseWriter& w, Request& r);
    StepResult isPermit(helpers::ResponseWriter& w, Request& r);
    StepResult isValidContentType(helpers::ResponseWriter& w, Request& r);

    // Held messages.
    StepResult saveEmail(helpers::ResponseWriter& w, Request& r);
    StepResult searchAccountEmails(helpers::ResponseWriter& w, Request& r);
    StepResult getEmail(helpers::ResponseWriter& w, Request& r);
    StepResult operationWithEmail(helpers::ResponseWriter& w, Request& r);

    StepResult getSorvanVersion(helpers::ResponseWriter& w, Request& r);

    // Account settings, server defaults and server settings.
    StepResult getRspamdFilterSettings(helpers::ResponseWriter& w, Request& r);
    StepResult updateRspamdFilterSettings(helpers::ResponseWriter& w, Request& r);
    StepResult getDefaultSettings(helpers::ResponseWriter& w, Request& r);
    StepResult updateDefaultSettings(helpers::ResponseWriter& w, Request& r);
    StepResult searchAccounts(helpers::ResponseWriter& w, Request& r);
    StepResult getAccountSettings(helpers::ResponseWriter& w, Request& r);
    StepResult createAccountSettings(helpers::ResponseWriter& w, Request& r);
    StepResult removeAccountSettings(helpers::ResponseWriter& w, Request& r);
    StepResult resetAccountSettings(helpers::ResponseWriter& w, Request& r);
    StepResult getUnixUsers(helpers::ResponseWriter& w, Request& r);
    StepResult getServerRspamdIncomingStats(helpers::ResponseWriter& w, Request& r);
    StepResult isIncomingEnabled(helpers::ResponseWriter& w, Request& r);
    StepResult getRspamdIncomingStats(helpers::ResponseWriter& w, Request& r);

    // Activity monitor.
    StepResult zavozedi(helpers::ResponseWriter& w, Request& r);
    StepResult getWhitelistedObjects(helpers::ResponseWriter& w, Request& r);
    StepResult updateWhitelistedObjects(helpers::ResponseWriter& w, Request& r);
    StepResult activityMonitorStats(helpers::ResponseWriter& w, Request& r);
    StepResult updateSenderObjectLimit(helpers::ResponseWriter& w, Request& r);
    StepResult whitelistSenderObjectAPI(helpers::ResponseWriter& w, Request& r);
    StepResult getActivityMonitoDefaultServerSettings(helpers::ResponseWriter& w, Request& r);
    StepResult updateActivityMonitoDefaultServerSettings(helpers::ResponseWriter& w, Request& r);

    const std::string& APIVersion() const { return apiVersion_; }
    const log::Logger& Logger() const { return logger_; }
    const std::shared_ptr<CallSampleSink>& Samples() const { return samples_; }
    bool IsShutdown() const { return isShutdown_.load(); }
    uint64_t RequestsServed() const { return srv_->RequestsServed(); }
    std::chrono::steady_clock::time_point Started() const { return started_; }

private:
    friend base::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(
        std::string apiVersion, std::string address, std::string socketAddr, std::string rspamdToken,
        std::shared_ptr<controllers::EmailController> ctrl, ServerDeps deps);

    APIHTTPServer() = default;
    // Stops serving, once: the first caller drains, later callers return at once.
    void shutdown();
    void waitShutdown();
    static void connStateEvent(const std::string& remoteAddr, ConnState state);

    std::string apiVersion_;
    std::string address_;
    std::string socketAddr_;
    std::unique_ptr<HttpServer> srv_;
    std::shared_ptr<controllers::EmailController> ctrl_;
    std::shared_ptr<activitymonitor::HTTPAPI> activityMonitorHTTPAPI_;
    std::shared_ptr<users::UserProvider> userProvider_;
    std::shared_ptr<const rspamd::Client> rspamdClient_;
    std::shared_ptr<CallSampleSink> samples_;
    std::function<base::Result<models::EmailResponse>(models::EmailParams&)> selectEmails_;
    std::atomic<bool> isShutdown_{false};
    log::Logger logger_ = log::Instance();
    std::unique_ptr<Router> router_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    // The members above are set before Run and only read after. The connection threads run the route steps;
    // Run's thread, its Unix listener's thread and the thread that waits for Run's context call shutdown, and
    // Run waits in waitShutdown for the first call to finish: `shutdownMu_` guards that it did.
    base::Mutex shutdownMu_;
    std::condition_variable shutdownCv_;
    bool shutdownDone_ GUARDED_BY(shutdownMu_) = false;
};

// Arguments in this order: the API version, the TCP address ("" for port 80 of every address), the socket path,
// the spam filter's token (not kept: the token step reads the configuration at every request) and the email
// controller.
[[nodiscard]] base::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(
    std::string apiVersion, std::string address, std::string socketAddr, std::string rspamdToken,
    std::shared_ptr<controllers::EmailController> ctrl, ServerDeps deps = {});

// The router of a server: the middlewares, the profiling routes when switched on, the route table.
[[nodiscard]] base::Result<std::unique_ptr<Router>> SetupRouter(APIHTTPServer& s);
// "/pprof", "/pprof/*", its named profiles and "/vars", root only.
void setupHttpPprofEndpoints(Router& router, APIHTTPServer& s);

// {"Status": "ok"}
struct HealthResponse {
    std::string Status;
};
void WriteJSON(base::json::ObjectWriter& w, const HealthResponse& h);
StepResult healthHandler(helpers::ResponseWriter& w, Request& r);

// {"successItemCount": ..., "failItemCount": ..., "total": ...}
struct OperationWithEmailResponse {
    int64_t SuccessItemCount = 0;
    int64_t FailItemCount = 0;
    int64_t Total = 0;
};
void WriteJSON(base::json::ObjectWriter& w, const OperationWithEmailResponse& r);

}  // namespace sv::apiserver
