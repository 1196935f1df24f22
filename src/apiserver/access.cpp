// The access steps: the spam filter's token, the content type of a stored message, and the caller's identity with
// the two permission checks.
#include "apiserver/api_http_server.h"
#include "apiserver/conn_registry.h"
#include "base/http_status.h"
#include "config/config.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace {

// The token part of "Authorization": everything after its first seven bytes, which are not looked at.
base::Result<std::string> tokenOf(const Request& r) {
    const std::string& h = r.headers.Get("Authorization");
    if (h.size() > 7) return h.substr(7);
    return base::Fail(base::Error("wrong auth header size"));
}

// Equal texts, in a time that depends only on the length of the expected one.
bool constantTimeEqual(std::string_view got, std::string_view want) {
    unsigned char diff = got.size() == want.size() ? 0 : 1;
    for (size_t i = 0; i < want.size(); ++i) {
        const unsigned char g = i < got.size() ? static_cast<unsigned char>(got[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(want[i]);
    }
    return diff == 0;
}

}  // namespace

bool CarriesRspamdToken(std::string_view authorization) {
    return authorization.size() > 7 &&
           constantTimeEqual(authorization.substr(7), config::Instance().Server.RspamdToken);
}

StepResult APIHTTPServer::getToken(helpers::ResponseWriter&, Request& r) {
    auto t = tokenOf(r);
    if (!t) return Refuse(401, t.error());
    return Respond(200, std::move(*t));
}

StepResult APIHTTPServer::isRspamd(helpers::ResponseWriter&, Request& r) {
    auto t = tokenOf(r);
    if (!t) return Refuse(401, t.error());
    if (!constantTimeEqual(*t, config::Instance().Server.RspamdToken)) {
        return Refuse(401, base::Error("unexpected token"));
    }
    if (r.liftTimeLimits) r.liftTimeLimits();
    return Pass();
}

StepResult APIHTTPServer::propagateAccountName(helpers::ResponseWriter&, Request& r) {
    // A TCP peer's "ip:port", or a connection that has gone, finds nothing: "wrong connection type".
    const int fd = connRegistry().get(r.remoteAddr);
    auto user = userProvider_->LookupUser(fd < 0 ? users::kNoConnection : fd);
    if (!user) {
        sentry::CaptureException(user.error());
        return Refuse(401, user.error());
    }
    r.headers.Set(kCallerHeader, std::move(*user));
    return Pass();
}

StepResult APIHTTPServer::isRoot(helpers::ResponseWriter&, Request& r) {
    const std::string& caller = r.headers.Get(kCallerHeader);
    if (caller == "root") return Pass();
    return Refuse(403, base::Errorf("{} is not a root user: {}", Logged(caller), base::StatusText(403)));
}

StepResult APIHTTPServer::isPermit(helpers::ResponseWriter&, Request& r) {
    const std::string& account = r.Param("accountName");
    const std::string& caller = r.headers.Get(kCallerHeader);
    if (caller == "root" || caller == account) return Pass();
    return Refuse(403,
                  base::Errorf("accountName and userName are not equal: '{}', '{}'", Logged(account), Logged(caller)));
}

StepResult APIHTTPServer::isValidContentType(helpers::ResponseWriter&, Request& r) {
    const std::string& ct = r.headers.Get("Content-Type");
    if (r.method == "POST" && ct != "application/octet-stream") {
        return Refuse(400, base::Errorf("wrong Content-type '{}'", Logged(ct)));
    }
    return Pass();
}

}  // namespace sv::apiserver
