#include "rspamd/stat/incoming_stat_resp.h"

namespace sv::rspamd::stat {

void ReadJSON(base::json::Reader& r, DomainStat& v) {
    r.Field("domain", v.Domain).Field("reject", v.Reject).Field("no_action", v.NoAction);
}

void WriteJSON(base::json::ObjectWriter& w, const DomainStat& v) {
    w.Field("domain", v.Domain).Field("reject", v.Reject).Field("no_action", v.NoAction);
}

void ReadJSON(base::json::Reader& r, RspamdIncomingStatResp& v) {
    r.Field("account", v.Account).Field("domains", v.Domains);
}

void WriteJSON(base::json::ObjectWriter& w, const RspamdIncomingStatResp& v) {
    w.Field("account", v.Account).NullIfEmpty("domains", v.Domains);
}

}  // namespace sv::rspamd::stat
