/*
 * Converts the verdict request to and from JSON and counts the sender objects it names. The
 * request, account and sender records have a writer and a reader apiece, and a key must be spelled
 * alike in both.
 */
#include "activitymonitor/zavozedi/models/zavozedi_req.h"

namespace sv::activitymonitor::zavozedi::models {

int64_t SenderObjectsNamed(const ZavozediReq& req) {
    int64_t n = req.ScriptName && !req.ScriptName->empty() ? 1 : 0;
    // An account with two sender entries adds 1 + 2 * 2 = 5, and a non-empty script makes it 6. An
    // entry counts double even when its address or domain is absent, so the sum can exceed the
    // names given.
    for (const auto& a : req.Accounts) n += 1 + 2 * static_cast<int64_t>(a.SenderInfo.size());
    return n;
}

void WriteJSON(base::json::ObjectWriter& w, const SenderInfo& v) {
    w.OmitEmpty("domain_name", v.DomainName).OmitEmpty("mail_from", v.MailFrom);
}

void WriteJSON(base::json::ObjectWriter& w, const AccountInfo& v) {
    w.Field("name", v.Name).NullIfEmpty("sender_info", v.SenderInfo);
}

void WriteJSON(base::json::ObjectWriter& w, const ZavozediReq& v) {
    w.NullIfEmpty("accounts", v.Accounts)
        .OmitEmpty("auth_name", v.AuthName)
        .Field("forwarded", v.Forwarded)
        .Field("rcpt_count", v.RcptCount)
        .OmitEmpty("script_name", v.ScriptName);
}

void ReadJSON(base::json::Reader& r, SenderInfo& v) {
    r.Field("domain_name", v.DomainName).Field("mail_from", v.MailFrom);
}

void ReadJSON(base::json::Reader& r, AccountInfo& v) { r.Field("name", v.Name).Field("sender_info", v.SenderInfo); }

void ReadJSON(base::json::Reader& r, ZavozediReq& v) {
    r.Field("accounts", v.Accounts)
        .Field("auth_name", v.AuthName)
        .Field("forwarded", v.Forwarded)
        .Field("rcpt_count", v.RcptCount)
        .Field("script_name", v.ScriptName);
}

}  // namespace sv::activitymonitor::zavozedi::models
