// The router of the API and its route table.
#include "apiserver/api_http_server.h"
#include "apiserver/chain.h"
#include "base/path.h"
#include "config/config.h"
#include "log/log.h"

namespace sv::apiserver {

// The table names its steps without a server, so one copy, made at the first call, is shared and
// bound in SetupRouter. Where a row checks isPermit or isRoot, propagateAccountName stands ahead
// of it. Row order does not decide a match, since the router tries static segments before
// parameters. Rows that share a place must use the same parameter name there, as {accountName}
// after "/accounts", or Handle throws; a repeated method and path replaces the earlier row.
const std::vector<Route>& APIHTTPServer::Routes() {
    using S = APIHTTPServer;
    // method, path, steps with the handler last
    static const std::vector<Route> kRoutes = {
        {"POST", "/emails", {&S::isRspamd, &S::isValidContentType, &S::saveEmail}},
        {"GET", "/accounts/{accountName}/emails", {&S::propagateAccountName, &S::isPermit, &S::searchAccountEmails}},
        {"GET", "/accounts/{accountName}/emails/{emailID}", {&S::propagateAccountName, &S::isPermit, &S::getEmail}},
        {"PUT", "/accounts/{accountName}/emails", {&S::propagateAccountName, &S::isPermit, &S::operationWithEmail}},
        {"GET", "/version", {&S::getSorvanVersion}},
        {"GET", "/settings", {&S::propagateAccountName, &S::isRoot, &S::getRspamdFilterSettings}},
        {"PUT", "/settings", {&S::propagateAccountName, &S::isRoot, &S::updateRspamdFilterSettings}},
        {"GET", "/accounts/settings/default", {&S::propagateAccountName, &S::isRoot, &S::getDefaultSettings}},
        {"POST", "/accounts/settings/default", {&S::propagateAccountName, &S::isRoot, &S::updateDefaultSettings}},
        {"GET", "/accounts", {&S::propagateAccountName, &S::isRoot, &S::searchAccounts}},
        {"GET", "/accounts/{accountName}/settings", {&S::propagateAccountName, &S::isRoot, &S::getAccountSettings}},
        {"PUT", "/accounts/{accountName}/settings", {&S::propagateAccountName, &S::isRoot, &S::createAccountSettings}},
        {"DELETE",
         "/accounts/{accountName}/settings",
         {&S::propagateAccountName, &S::isRoot, &S::removeAccountSettings}},
        {"PATCH",
         "/accounts/{accountName}/settings/reset",
         {&S::propagateAccountName, &S::isRoot, &S::resetAccountSettings}},
        {"GET", "/unix-users", {&S::propagateAccountName, &S::isRoot, &S::getUnixUsers}},
        {"GET", "/server/incoming/stat", {&S::propagateAccountName, &S::isRoot, &S::getServerRspamdIncomingStats}},
        {"GET", "/server/incoming/is-enabled", {&S::propagateAccountName, &S::isRoot, &S::isIncomingEnabled}},
        {"GET",
         "/accounts/{accountName}/incoming-stat",
         {&S::propagateAccountName, &S::isPermit, &S::getRspamdIncomingStats}},
        {"POST", "/zavozedi", {&S::isRspamd, &S::zavozedi}},
        {"GET", "/whitelist/{who}", {&S::propagateAccountName, &S::isRoot, &S::getWhitelistedObjects}},
        {"POST", "/whitelist/{who}/{operation}", {&S::propagateAccountName, &S::isRoot, &S::updateWhitelistedObjects}},
        {"GET", "/so/stats", {&S::propagateAccountName, &S::isRoot, &S::activityMonitorStats}},
        {"PUT",
         "/so/{id}/{sender_object_type}/limit",
         {&S::propagateAccountName, &S::isRoot, &S::updateSenderObjectLimit}},
        {"PUT",
         "/so/{id}/{sender_object_type}/whitelist",
         {&S::propagateAccountName, &S::isRoot, &S::whitelistSenderObjectAPI}},
        {"GET",
         "/so/limits/defaults",
         {&S::propagateAccountName, &S::isRoot, &S::getActivityMonitoDefaultServerSettings}},
        {"POST",
         "/so/limits/defaults",
         {&S::propagateAccountName, &S::isRoot, &S::updateActivityMonitoDefaultServerSettings}},
        {"GET", "/health", {&healthHandler}, false},
    };
    return kRoutes;
}

// Adds the middlewares, then the profiling routes if they are on, then the table. A malformed or
// conflicting pattern comes out as std::logic_error from Handle, not as a failed Result.
base::Result<std::unique_ptr<Router>> SetupRouter(APIHTTPServer& s) {
    const auto& runtime = config::Instance().Runtime;
    const std::string prefix = base::JoinPath({"/quarantine/api/", s.APIVersion()});

    auto router = std::make_unique<Router>();
    // The first added is the outermost, so recoverMiddleware encloses the other middlewares, the
    // handlers and the 404 and 405 answers.
    router->Use(recoverMiddleware(s.Samples()));
    router->Use(reportingMiddleware());
    // Left out only when UseRouterCache is on and UseHttpPprof is off. Once added, it covers the
    // whole router and not just the profiling routes.
    if (!runtime.UseRouterCache || runtime.UseHttpPprof) router->Use(noCacheMiddleware(EpochExpires()));
    // These go to Handle directly, so they stand at "/pprof" and "/vars" without the API prefix
    // and are not wrapped by chain.
    if (runtime.UseHttpPprof) setupHttpPprofEndpoints(*router, s);

    // One allowance of failed-request lines for the whole router: a caller cannot widen it by changing routes.
    const auto failed = std::make_shared<FailedLines>();
    for (const auto& route : APIHTTPServer::Routes()) {
        std::vector<Middlewares> steps;
        steps.reserve(route.steps.size());
        // The table is shared, so the steps are bound to this server in a list of their own, which
        // is then handed to chain.
        for (const auto& step : route.steps) steps.push_back(step.Bind(s));
        const std::string path = route.underPrefix ? base::JoinPath({prefix, route.path}) : std::string(route.path);
        router->Handle(route.method, path, chain(std::move(steps), s.Samples(), failed));
    }

    const auto logger = log::Instance();
    // Runs after the last Handle so that it sees the full tree. The lines follow the tree's order,
    // not the table's, and a route for any method, such as "/vars", gives nine of them.
    router->Walk([&](std::string_view method, std::string_view pattern) {
        logger.Debug("registered",
                     {log::String("method", std::string(method)), log::String("route", std::string(pattern))});
    });
    return router;
}

}  // namespace sv::apiserver
