// Held messages over the API: the spam filter stores them; root and each account search, read, delete and
// release them.
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>

#include "apiserver/api_http_server.h"
#include "apiserver/util/parse.h"
#include "base/base64.h"
#include "base/cut_text.h"
#include "base/json/writer.h"
#include "base/query.h"
#include "base/strings.h"
#include "helpers/paths.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace {

bool isRootCaller(const Request& r) { return r.headers.Get(kCallerHeader) == "root"; }

// A batch logs (and reports) its first failures one by one and the rest in one line with their count: its lines
// grow with what it did, not with how many identifiers it named.
constexpr int64_t kFailuresLogged = 5;

uint64_t base64Size(uint64_t n) { return (n + 2) / 3 * 4; }

// The JSON answer of a read: literal text and the base64 of the message's parts, encoded as they are sent, so
// that the message is never held in memory whole.
class emailAnswer final : public helpers::BodySource {
public:
    void AddText(std::string text) { parts_.push_back({std::move(text), {}, 0}); }
    void AddBase64(std::function<std::unique_ptr<base::Reader>()> open, uint64_t n) {
        parts_.push_back({{}, std::move(open), n});
    }

    uint64_t Size() const override {
        uint64_t n = 0;
        for (const auto& p : parts_) n += p.open ? base64Size(p.n) : p.text.size();
        return n;
    }

    base::Status WriteTo(base::Writer& w) override {
        for (const auto& p : parts_) {
            auto st = p.open ? writeBase64(w, *p.open(), p.n) : write(w, p.text);
            if (!st) return st;
        }
        return base::Ok();
    }

private:
    struct Part {
        std::string text;
        std::function<std::unique_ptr<base::Reader>()> open;
        uint64_t n;
    };

    static base::Status write(base::Writer& w, std::string_view data) {
        auto res = w.Write(data.data(), data.size());
        if (res.err) return base::Fail(*res.err);
        if (res.n < data.size()) return base::Fail(base::ErrShortWrite());
        return base::Ok();
    }

    // Whole groups of three bytes until the last chunk, so the chunks encode as the whole would.
    static base::Status writeBase64(base::Writer& w, base::Reader& r, uint64_t n) {
        constexpr size_t kChunk = 48 * 1024;
        std::string chunk(kChunk, '\0');
        while (n > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
            auto got = base::ReadFull(r, chunk.data(), want);
            if (!got) {
                const auto& e = got.error();
                if (e.SameAs(base::ErrEOF()) || e.SameAs(base::ErrUnexpectedEOF())) {
                    return base::Fail(base::Error("message ended before its size"));
                }
                return base::Fail(e);
            }
            if (auto st = write(w, base::Base64Encode(std::string_view(chunk.data(), want))); !st) return st;
            n -= want;
        }
        return base::Ok();
    }

    std::vector<Part> parts_;
};

// Random bytes whose base64 stands in for a field in the encoded record; 18 bytes encode without padding.
std::string placeholder() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string s(18, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Replaces the placeholder's base64 in the text up to it with the streamed part; false when it is not there.
bool splitAt(emailAnswer& out, std::string& text, size_t& from, const std::string& ph,
             std::function<std::unique_ptr<base::Reader>()> open, uint64_t n) {
    const std::string enc = base::Base64Encode(ph);
    const size_t at = text.find(enc, from);
    if (at == std::string::npos) return false;
    out.AddText(text.substr(from, at - from));
    out.AddBase64(std::move(open), n);
    from = at + enc.size();
    return true;
}

base::Result<std::string> readAll(base::Reader& r, uint64_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    if (n == 0) return s;
    SV_TRY(base::ReadFull(r, s.data(), s.size()));
    return s;
}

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
    return Refuse(status, base::Wrap(st.error(), "save message failed"));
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
    p.Direction = base::AsciiLower(q.Get("direction"));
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
    // One message is answered without its search's count.
    p.WithoutCount = true;
    if (!isRootCaller(r)) p.AccountName = r.headers.Get(kCallerHeader);

    auto res = selectEmails_(p);
    if (!res) {
        sentry::CaptureException(res.error());
        return Refuse(500,
                      base::Errorf("failed to getEmail email {}: {}", Logged(base::FormatList(p.IDs)), res.error()));
    }
    if (res->Items.empty()) return Status(404);
    models::Email item = std::move(res->Items.front());

    const bool raw = base::AsciiLower(base::ParseQuery(r.rawQuery).Get("raw")) == "true";
    auto content = ctrl_->OpenMessage(item.ID, raw);
    if (!content) {
        sentry::CaptureException(content.error());
        logger_.Error("failed to get email body", {log::String("emailID", item.ID), log::Err(content.error())});
        return Refuse(500, content.error());
    }
    item.Header = std::move(content->Headers);
    const uint64_t rawSize = content->RawSize;

    // The debug line of the answer carries it whole, so then it is built whole.
    if (log::Instance().Enabled(log::Level::Debug)) {
        auto body = readAll(*content->OpenBody(), content->BodySize);
        auto whole = body ? readAll(*content->OpenRaw(), rawSize) : base::Fail(body.error());
        if (!whole) {
            sentry::CaptureException(whole.error());
            logger_.Error("failed to get email body", {log::String("emailID", item.ID), log::Err(whole.error())});
            return Refuse(500, whole.error());
        }
        item.Body = std::move(*body);
        item.Raw = std::move(*whole);
        return Respond(200, std::move(item));
    }

    // The record is encoded with placeholders, whose base64 the message's is put in place of as it is sent.
    const std::string bodyPh = placeholder(), rawPh = placeholder();
    if (content->BodySize > 0) item.Body = bodyPh;
    if (rawSize > 0) item.Raw = rawPh;
    auto text = base::json::EncodeIndent(base::json::ToValue(item));
    if (!text) return Refuse(500, base::Errorf("error encoding response: {}", text.error()));
    auto answer = std::make_shared<emailAnswer>();
    size_t from = 0;
    if ((content->BodySize > 0 && !splitAt(*answer, *text, from, bodyPh, content->OpenBody, content->BodySize)) ||
        (rawSize > 0 && !splitAt(*answer, *text, from, rawPh, content->OpenRaw, rawSize))) {
        return Refuse(500, base::Error("error encoding response: placeholder not found"));
    }
    answer->AddText(text->substr(from));
    return RespondStream(200, std::move(answer));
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
        int64_t logged = 0;
        int64_t unlogged = 0;
        std::optional<base::Error> lastUnlogged;
        for (const auto& id : ids) {
            // Only an identifier is looked up; any other text is a failure of its own and costs nothing more.
            if (!helpers::IsEmailID(id)) {
                ++out.FailItemCount;
                continue;
            }
            // Once the first few failures are logged, the lines of a later one (the controller's too) go with it;
            // a success still writes its own.
            std::optional<log::Held> held;
            if (logged == kFailuresLogged) held.emplace();
            auto st = ctrl_->Delete(id, caller, root);
            if (st) {
                ++out.SuccessItemCount;
                continue;
            }
            ++out.FailItemCount;
            if (held) {
                held->Drop();
                ++unlogged;
                lastUnlogged = st.error();
                continue;
            }
            ++logged;
            sentry::CaptureException(st.error());
            logger_.Error("failed to delete email",
                          {log::String("accountName", caller), log::String("emailID", id),
                           log::String("error", base::CutText(st.error().Text(), kMaxLoggedErrorBytes))});
        }
        if (unlogged > 0) {
            logger_.Error("failed to delete more emails",
                          {log::String("accountName", caller), log::Int("count", unlogged),
                           log::String("error", base::CutText(lastUnlogged->Text(), kMaxLoggedErrorBytes))});
        }
    } else if (operation == "release") {
        // No held message has an id of another form: such a text could match nothing, so it is not looked up.
        std::vector<std::string> lookedUp;
        std::copy_if(ids.begin(), ids.end(), std::back_inserter(lookedUp), helpers::IsEmailID);
        if (lookedUp.empty()) return Refuse(422, controllers::ErrNothingToRelease());
        auto results = ctrl_->BatchRelease(caller, lookedUp);
        if (!results) {
            if (base::Is(results.error(), controllers::ErrNothingToRelease())) return Refuse(422, results.error());
            return Refuse(500, base::Errorf("failed to release emails: {}", results.error()));
        }
        bool blocked = false;
        int64_t logged = 0;
        int64_t unlogged = 0;
        for (const auto& res : *results) {
            if (!res.Err) {
                ++out.SuccessItemCount;
                continue;
            }
            ++out.FailItemCount;
            blocked = blocked || base::Is(*res.Err, controllers::ErrReleaseBlocked());
            if (logged == kFailuresLogged) {
                ++unlogged;
                continue;
            }
            ++logged;
            logger_.Error("release failed", {log::String("emailId", res.EmailId), log::Err(*res.Err)});
        }
        if (unlogged > 0) logger_.Error("release failed for more emails", {log::Int("count", unlogged)});
        // What was released stays unsaid: the limit is the answer.
        if (blocked) return Refuse(429, controllers::ErrReleaseBlocked());
    } else {
        return Refuse(400, base::Errorf("unknown operation '{}' for email", Logged(operation)));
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
