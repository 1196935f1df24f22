/*
 * Writes the three record types as JSON objects, one overload per type, with each key spelled out
 * beside its member. The receiver sees only these keys, so a member can be renamed freely but a
 * key cannot.
 */
#include "stat/metrics/records.h"

namespace sv::stat::metrics {

void WriteJSON(base::json::ObjectWriter& w, const cleanerCycle& c) {
    w.Field("zq_ver", c.ZQVer)
        .Field("server_id", c.ServerID)
        .Field("zefa", c.ZEFA)
        .Field("deleted", c.Deleted)
        .Field("start_timestamp", c.StartTimestamp)
        .Field("end_timestamp", c.EndTimestamp);
}

// NoActionint goes out as "no_action", the same key the incoming record uses for NoAction.
void WriteJSON(base::json::ObjectWriter& w, const RspamdSample& s) {
    w.Field("zq_ver", s.ZQVer)
        .Field("ctimestamp", s.CTimestamp)
        .Field("server_id", s.ServerID)
        .Field("zefa", s.ZEFA)
        .Field("add_header", s.AddHeader)
        .Field("greylist", s.Greylist)
        .Field("no_action", s.NoActionint)
        .Field("reject", s.Reject)
        .Field("rewrite_subject", s.RewriteSubject)
        .Field("soft_reject", s.SoftReject)
        .Field("uptime", s.Uptime);
}

// Unlike the other two, this record carries no time of its own.
void WriteJSON(base::json::ObjectWriter& w, const RspamdIncomingSample& s) {
    w.Field("zq_ver", s.ZQVer)
        .Field("server_id", s.ServerID)
        .Field("zefa", s.ZEFA)
        .Field("account_name", s.Account)
        .Field("domain_name", s.DomainName)
        .Field("reject", s.Reject)
        .Field("no_action", s.NoAction);
}

}  // namespace sv::stat::metrics
