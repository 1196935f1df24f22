// Held messages over the API: the spam filter stores them; root and each account search, read, delete and
// release them.
#include "apiserver/api_http_server.h"
#include "apiserver/util/parse.h"
#include "base/query.h"
#include "base/strings.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace {

std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool isRootCaller(const Request& r) { return r.headers.Get(kCallerHeader) == "root"; }

}  // namespace

void WriteJSON(base::json::ObjectWriter& w, const OperationWithEmailResponse& r) {
    w.Field("successItemCount", r.SuccessItemCount).Field("failItemCount", r.FailItemCount).Field("total", r.Total);
}

StepResult APIHTTPServer::saveEmail(helpers::ResponseWriter&, Request& r) {
    auto st = ctrl_->Save(*r.body);
    if (st) return Status(201);
    // A stream cut short because its sender went away is the client's doing.
    const auto ctxErr = r.ctx.Err();
    const bool clientGone = ctxErr && ctxErr->SameAs(base::ErrCanceled());
    const int status = base::Is(st.error(), base::ErrUnexpectedEOF()) && clientGone ? 499 : 500;
    sentry::CaptureException(st.error());
    return Refuse(status, base::Wrapf(st.error(), "save message failed: {}", st.error()));
}

StepResult APIHTTPServer::searchAccountEmails(helpers::ResponseWriter&, Request& r) {
    const auto q = base::ParseQuery(r.rawQuery);
    models::EmailParams p;
    p.IDs = q.Values("ids");
    p.Sender = q.Get("sender");
    p.Recipients = q.Values("recipients");
    p.Subject = q.Get("subject");
    p.Reason = q.Get("reason");
    p.ReceivedDate = util::ParseInt64(q.Get("received_date"), "received_date", logger_);
    p.Since = util::ParseInt64(q.Get("since"), "since", logger_);
    p.ReceivedDateFrom = util::ParseInt64(q.Get("received_date_from"), "received_date_from", logger_);
    p.ReceivedDateTo = util::ParseInt64(q.Get("received_date_to"), "received_date_to", logger_);
    p.Limit = util::ParseInt(q.Get("limit"), "limit", logger_);
    p.Offset = util::ParseInt(q.Get("offset"), "offset", logger_);
    p.OrderBy = q.Get("order_by");
    p.Direction = asciiLower(q.Get("direction"));
    if (p.Direction.empty()) p.AnyDirection = true;
    p.AccountName = isRootCaller(r) ? q.Get("account_name") : r.headers.Get(kCallerHeader);

    auto res = selectEmails_(p);
    if (!res) {
        sentry::CaptureException(res.error());
        return Refuse(500, base::Errorf("failed to select emails: {}", res.error()));
    }
    return Respond(200, std::move(*res));
}

StepResult APIHTTPServer::getEmail(helpers::ResponseWriter&, Request& r) {
    const std::string& id = r.Param("emailID");
    if (id.empty()) return Refuse(400, base::Error("missing email id"));
    models::EmailParams p;
    p.IDs = {id};
    p.AnyDirection = true;
    if (!isRootCaller(r)) p.AccountName = r.headers.Get(kCallerHeader);

    auto res = selectEmails_(p);
    if (!res) {
        sentry::CaptureException(res.error());
        return Refuse(500, base::Errorf("failed to getEmail email {}: {}", base::FormatList(p.IDs), res.error()));
    }
    if (res->Items.empty()) return Status(404);
    models::Email item = std::move(res->Items.front());

    const bool raw = asciiLower(base::ParseQuery(r.rawQuery).Get("raw")) == "true";
    auto content = ctrl_->GetMessage(item.ID, raw);
    if (!content) {
        sentry::CaptureException(content.error());
        logger_.Error("failed to get email body", {log::String("emailID", item.ID), log::Err(content.error())});
        return Refuse(500, content.error());
    }
    item.Body = std::move(content->Body);
    item.Header = std::move(content->Headers);
    item.Raw = std::move(content->RawContent);
    return Respond(200, std::move(item));
}

StepResult APIHTTPServer::operationWithEmail(helpers::ResponseWriter&, Request& r) {
    const auto q = base::ParseQuery(r.rawQuery);
    const std::vector<std::string>& ids = q.Values("ids");
    const std::string& operation = q.Get("operation");
    OperationWithEmailResponse out{.Total = static_cast<int64_t>(ids.size())};
    if (ids.empty()) {
        logger_.Warn("there is no email ids in operationWithEmail request");
        return Status(200);
    }
    const std::string& caller = r.headers.Get(kCallerHeader);
    const bool root = caller == "root";

    if (operation == "delete") {
        for (const auto& id : ids) {
            if (auto st = ctrl_->Delete(id, caller, root); !st) {
                ++out.FailItemCount;
                sentry::CaptureException(st.error());
                logger_.Error("failed to delete email",
                              {log::String("accountName", caller), log::String("emailID", id), log::Err(st.error())});
            } else {
                ++out.SuccessItemCount;
            }
        }
    } else if (operation == "release") {
        auto results = ctrl_->BatchRelease(caller, ids);
        if (!results) {
            if (base::Is(results.error(), controllers::ErrNothingToRelease())) return Refuse(422, results.error());
            return Refuse(500, base::Errorf("failed to release emails: {}", results.error()));
        }
        bool blocked = false;
        for (const auto& res : *results) {
            if (res.Err) {
                logger_.Error("release failed", {log::String("emailId", res.EmailId), log::Err(*res.Err)});
                ++out.FailItemCount;
                blocked = blocked || base::Is(*res.Err, controllers::ErrReleaseBlocked());
            } else {
                ++out.SuccessItemCount;
            }
        }
        // What was released stays unsaid: the limit is the answer.
        if (blocked) return Refuse(429, controllers::ErrReleaseBlocked());
    } else {
        return Refuse(400, base::Errorf("unknown operation '{}' for email", operation));
    }

    if (out.SuccessItemCount == 0) {
        return Refuse(500, base::Errorf("failed to {} all of the {} emails", operation, out.Total));
    }
    if (out.FailItemCount == 0) {
        logger_.Info("operation with email(s) finished successfully",
                     {log::String("operation", operation), log::Int("count", out.Total)});
        return Status(200);
    }
    logger_.Error("not all messages has been proceeded",
                  {log::String("operation", operation), log::Int("idsCount", out.Total),
                   log::Int("successCount", out.SuccessItemCount)});
    return Respond(207, out);
}

}  // namespace sv::apiserver
