#include "rspamd/stat/history_resp.h"

namespace sv::rspamd::stat {

void ReadJSON(base::json::Reader& r, RspamdHistoryResp& v) {
    r.Field("unix_time", v.UnixTime)
        .Field("id", v.ID)
        .Field("ip", v.IP)
        .Field("action", v.Action)
        .Field("score", v.Score)
        .Field("size", v.Size)
        .Field("scan_time", v.ScanTime)
        .Field("user", v.User)
        .Field("from", v.From)
        .Field("spam_class", v.SpamClass)
        .Field("rules_ver", v.RulesVer);
}

void WriteJSON(base::json::ObjectWriter& w, const RspamdHistoryResp& v) {
    w.Field("unix_time", v.UnixTime)
        .Field("id", v.ID)
        .Field("ip", v.IP)
        .Field("action", v.Action)
        .Field("score", v.Score)
        .Field("size", v.Size)
        .Field("scan_time", v.ScanTime)
        .Field("user", v.User)
        .Field("from", v.From)
        .Field("spam_class", v.SpamClass)
        .Field("rules_ver", v.RulesVer);
}

}  // namespace sv::rspamd::stat
