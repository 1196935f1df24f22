// The activity-monitor routes: the spam filter's verdict and the administrator's limits and white list.
#include <fmt/format.h>

#include "activitymonitor/http_api.h"
#include "apiserver/api_http_server.h"
#include "base/json/first_value.h"
#include "models/am/errors.h"
#include "models/am/proxy/proxy.h"
#include "models/am/serverlimits/server_limits.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace am = models::am;
namespace zm = activitymonitor::zavozedi::models;

namespace {

// Reads the body in chunks of up to 16384 bytes until it ends. The end shows either as an EOF
// error or as a read of zero bytes, and both count as success. Any other error drops what was
// gathered so far, so a caller gets the complete body or a failure, not a part of it.
base::Result<std::string> readBody(Request& r) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = r.body->Read(buf, sizeof buf);
        if (!n) {
            if (base::Is(n.error(), base::ErrEOF())) break;
            return base::Fail(n.error());
        }
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// The decoded PUT/POST body; "missing body" when there is none.
template <typename T>
std::optional<StepResult> decodeBody(Request& r, T& out, const char* phrase) {
    // An empty result means that the body was decoded, so handlers return early when this yields a
    // value. Read and decode failures carry the caller's phrase, while an empty body gets its own
    // text; all three answer 400.
    auto body = readBody(r);
    if (!body) return Refuse(400, base::Wrap(body.error(), "{}", phrase));
    if (body->empty()) return Refuse(400, base::Errorf("missing body"));
    if (auto st = base::json::UnmarshalFirst(*body, out); !st) {
        return Refuse(400, base::Wrap(st.error(), "{}", phrase));
    }
    return std::nullopt;
}

}  // namespace

// {"name": ..., "whitelisted": ...}
struct SOWhitelisted {
    std::string Name;
    // Optional so that a missing key can be told from false: whitelistSenderObjectAPI refuses the
    // missing key, whereas false means removal.
    std::optional<bool> Whitelisted;
};
void ReadJSON(base::json::Reader& r, SOWhitelisted& v) { r.Field("name", v.Name).Field("whitelisted", v.Whitelisted); }

// {"account", "domain", "limit_mode", "script", "sender_email"}
struct LimitsDefault {
    int64_t Account = 0;
    int64_t Domain = 0;
    // Carried as a plain number: the GET handler casts it from the model's enum and the update
    // handler casts it back.
    int64_t LimitMode = 0;
    int64_t Script = 0;
    int64_t SenderEmail = 0;
};
void ReadJSON(base::json::Reader& r, LimitsDefault& v) {
    r.Field("account", v.Account)
        .Field("domain", v.Domain)
        .Field("limit_mode", v.LimitMode)
        .Field("script", v.Script)
        .Field("sender_email", v.SenderEmail);
}
// Writes the same five keys that ReadJSON takes, so an answer of the GET route can be sent back as
// an update body. Keep the two lists in step.
void WriteJSON(base::json::ObjectWriter& w, const LimitsDefault& v) {
    w.Field("account", v.Account)
        .Field("domain", v.Domain)
        .Field("limit_mode", v.LimitMode)
        .Field("script", v.Script)
        .Field("sender_email", v.SenderEmail);
}

StepResult APIHTTPServer::zavozedi(helpers::ResponseWriter&, Request& r) {
    zm::ZavozediReq req;
    auto body = readBody(r);
    // Folds a failed read and a failed decode into one status, so both are reported under the same
    // fingerprint and answer 400. An empty body goes to the decoder here, without the "missing
    // body" check of decodeBody.
    base::Status st = body ? base::json::UnmarshalFirst(*body, req) : base::Status(base::Fail(body.error()));
    if (!st) {
        sentry::CaptureExceptionWithFingerprint(r.ctx, {"zavozedi", "decode"}, st.error(),
                                                {sentry::ContextBasedModifier});
        return Refuse(400, base::Wrap(st.error(), "failed to parse body"));
    }
    // Both ends are inclusive: 1 and kMaxRcptCount pass, 0 is refused. This runs before Analyze,
    // so a refused count does not reach the activity monitor.
    if (req.RcptCount < 1 || req.RcptCount > zm::kMaxRcptCount) {
        auto err = base::Errorf("wrong count '{}' in zavozedi request", req.RcptCount);
        sentry::CaptureException(err);
        return Refuse(400, err);
    }
    if (const int64_t named = zm::SenderObjectsNamed(req); named > zm::kMaxSenderObjects) {
        auto err = base::Errorf("wrong sender objects count '{}' in zavozedi request", named);
        sentry::CaptureException(err);
        return Refuse(400, err);
    }
    // The request is marshalled again for the log, so the level is checked first to spare that
    // work on normal runs. A payload that cannot be marshalled is logged as null and does not fail
    // the request.
    if (logger_.Enabled(log::Level::Debug)) {
        logger_.Debug("zavozedi", {log::Raw("payload", base::json::Marshal(req).value_or("null"))});
    }
    auto resp = activityMonitorHTTPAPI_->Analyze(r.ctx, req);
    if (!resp) {
        // The mapping picks the status together with the error to show; that mapped error, not the
        // raw one, goes to both Sentry and the caller.
        auto [status, err] = activitymonitor::MapVerdictError(resp.error());
        sentry::CaptureExceptionWithFingerprint(r.ctx, {"zavozedi"}, err, {sentry::ContextBasedModifier});
        return Refuse(status, err);
    }
    return Respond(200, std::move(*resp));
}

StepResult APIHTTPServer::updateSenderObjectLimit(helpers::ResponseWriter&, Request& r) {
    activitymonitor::SOLimit limit;
    if (auto refused = decodeBody(r, limit, "failed to parse body")) return *refused;
    // -1 is the one negative value let through: -1, 0 and 50 pass, -2 answers 400.
    if (limit.Limit < 0 && limit.Limit != -1) {
        return Refuse(400, base::Errorf("limit must be a positive integer, got - {}", limit.Limit));
    }
    auto st = activityMonitorHTTPAPI_->UpdateLimit(r.ctx, r.Param("sender_object_type"), r.Param("id"), limit);
    if (!st) {
        // These two errors stem from the type and id in the path, so they answer 400 with their
        // own text. Other failures answer 500 with a prefix.
        if (st.error().SameAs(am::ErrUnknownSenderObjectType()) ||
            st.error().SameAs(am::ErrSenderObjectDoesNotExist())) {
            return Refuse(400, st.error());
        }
        return Refuse(500, base::Wrap(st.error(), "failed to update limit"));
    }
    return Status(200);
}

StepResult APIHTTPServer::whitelistSenderObjectAPI(helpers::ResponseWriter&, Request& r) {
    SOWhitelisted body;
    if (auto refused = decodeBody(r, body, "failed to parse body")) return *refused;
    if (!body.Whitelisted) return Refuse(400, base::Errorf("empty whitelisted field for sender object"));
    // True becomes "create" and false "delete". The object's name comes from the body and its type
    // from the path, unlike the limit route, which takes both from the path.
    auto st = activityMonitorHTTPAPI_->WhitelistOperation(r.ctx, *body.Whitelisted ? "create" : "delete",
                                                          r.Param("sender_object_type"), body.Name);
    if (!st) {
        auto err = base::Errorf("failed to update whitelisted: {}", st.error());
        sentry::CaptureException(err);
        return Refuse(500, err);
    }
    return Status(200);
}

StepResult APIHTTPServer::getActivityMonitoDefaultServerSettings(helpers::ResponseWriter&, Request&) {
    // One read into a local, so the five values of the answer come from the same call. The source
    // is the cached instance, while the update handler writes through am::proxy.
    const auto l = am::serverlimits::CachedInstance().GetServerLimits();
    return Respond(200, LimitsDefault{l.Account, l.Domain, static_cast<int64_t>(l.LimitMode), l.Script, l.SenderEmail});
}

StepResult APIHTTPServer::updateActivityMonitoDefaultServerSettings(helpers::ResponseWriter&, Request& r) {
    LimitsDefault d;
    if (auto refused = decodeBody(r, d, "failed to parse body")) return *refused;
    // One negative limit refuses the whole body before anything is written: account 100 with
    // domain -1 answers 400 and leaves both unchanged. Zero passes.
    if (d.Account < 0 || d.Domain < 0 || d.SenderEmail < 0 || d.Script < 0) {
        return Refuse(400, base::Errorf("limit must be a positive integer, got - v1.LimitsDefault{{Account:{}, "
                                        "Domain:{}, LimitMode:{}, Script:{}, SenderEmail:{}}}",
                                        d.Account, d.Domain, d.LimitMode, d.Script, d.SenderEmail));
    }
    // The deadline derives from the request's context, so the update ends at 20 seconds or earlier
    // if that context does. It is cancelled right after the call, ahead of the error check, so
    // both return paths have released it.
    auto [ctx, cancel] = base::WithTimeout(r.ctx, std::chrono::seconds(20));
    // Filled by position, with the mode first, unlike LimitsDefault, which starts with the
    // account. Swapping two of the numbers would still compile.
    am::serverlimits::ServerLimits l{static_cast<am::constants::LimitMode>(d.LimitMode), d.Account, d.Domain, d.Script,
                                     d.SenderEmail};
    auto st = am::proxy::UpdateServerLimits(ctx, l);
    cancel();
    if (!st) {
        sentry::CaptureException(st.error());
        return Refuse(500, st.error());
    }
    // Echoes the decoded request; the stored limits are not read again.
    return Respond(200, d);
}

StepResult APIHTTPServer::getWhitelistedObjects(helpers::ResponseWriter&, Request& r) {
    const std::string& who = r.Param("who");
    if (who != "sender") return Refuse(400, base::Errorf("wrong path, unknown parameter {} in the path", Logged(who)));
    auto resp = activityMonitorHTTPAPI_->GetWhitelisted(r.ctx);
    if (!resp) {
        return Refuse(500, base::Wrap(resp.error(), "whitelist request failed for {}", Logged(who)));
    }
    return Respond(200, std::move(*resp));
}

StepResult APIHTTPServer::updateWhitelistedObjects(helpers::ResponseWriter&, Request& r) {
    const std::string& who = r.Param("who");
    if (who != "sender") return Refuse(400, base::Errorf("wrong path, unknown parameter {} in the path", Logged(who)));
    const std::string& operation = r.Param("operation");
    // Checked before the body is read, since the word is handed to PostWhitelist as it stands.
    if (operation != "add" && operation != "remove") {
        return Refuse(400, base::Errorf("unknonwn whitelist operation {}", Logged(operation)));
    }
    std::vector<activitymonitor::WhitelistPostReq> items;
    if (auto refused = decodeBody(r, items, "failed to decode body")) return *refused;
    // The whole list is checked before the single PostWhitelist call, so a bad second item of
    // three means that none is applied. An empty list passes the loop and is still posted.
    for (const auto& item : items) {
        if (item.Type != "email" && item.Type != "domain") {
            return Refuse(400, base::Errorf("invalid type {} for {}", Logged(item.Type), Logged(item.Value)));
        }
    }
    if (auto st = activityMonitorHTTPAPI_->PostWhitelist(r.ctx, operation, items); !st) {
        return Refuse(500, base::Errorf("whitelist operation failed: {}", st.error()));
    }
    return Status(200);
}

}  // namespace sv::apiserver
