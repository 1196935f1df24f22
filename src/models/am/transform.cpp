/*
 * Decides which sender objects a message counts against. A forwarded request gives one
 * sender-email object per account and sender pair; any other request must name exactly one account
 * and gives a single object, a script if a script name is present and a sender email otherwise.
 * Errors drop the objects gathered so far.
 */
#include "models/am/transform.h"

#include "models/am/script.h"
#include "models/am/sender_email.h"

namespace sv::models::am {

namespace {

// Returns a reference into v or to a static empty string, so v has to outlive the use of the
// result; a temporary optional must not be kept through it.
const std::string& text(const std::optional<std::string>& v) {
    static const std::string empty;
    return v ? *v : empty;
}

}  // namespace

base::Result<EdgeObjects> TransformRateSoReq(const activitymonitor::zavozedi::models::ZavozediReq* req) {
    EdgeObjects out;
    if (req == nullptr) return out;
    if (req->Accounts.empty()) return base::Fail(base::Error("empty accounts map"));
    if (req->RcptCount < 1) return base::Fail(base::Error("empty recipient count"));
    const int64_t count = req->RcptCount;

    // An account without sender info still counts once, under empty sender texts. Two accounts,
    // one with three senders and one with none, give four objects, each carrying the full
    // recipient count.
    if (req->Forwarded) {
        for (const auto& account : req->Accounts) {
            if (account.Name.empty()) return base::Fail(base::Error("empty account name"));
            if (account.SenderInfo.empty()) {
                out.push_back(NewSenderEmail("", "", account.Name, count));
                continue;
            }
            for (const auto& sender : account.SenderInfo) {
                out.push_back(NewSenderEmail(text(sender.MailFrom), text(sender.DomainName), account.Name, count));
            }
        }
        return out;
    }

    if (req->Accounts.size() > 1) {
        return base::Fail(
            base::Errorf("{} is wrong accounts list size for the sender email payload", req->Accounts.size()));
    }
    const auto& account = req->Accounts.front();
    // A script name takes precedence over the sender details, so this branch comes before the
    // limit on their number.
    if (!text(req->ScriptName).empty()) {
        out.push_back(NewScript(*req->ScriptName, account.Name, count));
        return out;
    }
    if (account.SenderInfo.size() >= 2) {
        return base::Fail(
            base::Errorf("{} is a wrong sender info map size for the sender email payload", account.SenderInfo.size()));
    }
    if (account.Name.empty()) return base::Fail(base::Error("empty account name"));
    const std::optional<std::string> noDomain;
    const auto& domain = account.SenderInfo.empty() ? noDomain : account.SenderInfo[0].DomainName;
    out.push_back(NewSenderEmail(text(req->AuthName), text(domain), account.Name, count));
    return out;
}

}  // namespace sv::models::am
