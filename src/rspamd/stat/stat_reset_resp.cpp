#include "rspamd/stat/stat_reset_resp.h"

#include <fmt/format.h>

namespace sv::rspamd::stat {

bool StatResetResp::Empty() const { return Actions == ActionCounters{}; }

std::string StatResetResp::String() const {
    const auto& a = Actions;
    return fmt::format("{{{{{} {} {} {} {} {}}} {}}}", a.AddHeader, a.Greylist, a.NoActionint, a.Reject,
                       a.RewriteSubject, a.SoftReject, Uptime);
}

void ReadJSON(base::json::Reader& r, ActionCounters& v) {
    r.Field("add_header", v.AddHeader);
    // A stock Rspamd controller names this counter with a blank, like the other multi-word actions.
    if (!r.Find("add_header")) r.Field("add header", v.AddHeader);
    r.Field("greylist", v.Greylist)
        .Field("no action", v.NoActionint)
        .Field("reject", v.Reject)
        .Field("rewrite subject", v.RewriteSubject)
        .Field("soft reject", v.SoftReject);
}

void WriteJSON(base::json::ObjectWriter& w, const ActionCounters& v) {
    w.Field("add_header", v.AddHeader)
        .Field("greylist", v.Greylist)
        .Field("no action", v.NoActionint)
        .Field("reject", v.Reject)
        .Field("rewrite subject", v.RewriteSubject)
        .Field("soft reject", v.SoftReject);
}

void ReadJSON(base::json::Reader& r, StatResetResp& v) { r.Field("actions", v.Actions).Field("uptime", v.Uptime); }

void WriteJSON(base::json::ObjectWriter& w, const StatResetResp& v) {
    w.Field("actions", v.Actions).Field("uptime", v.Uptime);
}

}  // namespace sv::rspamd::stat
