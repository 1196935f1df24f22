/*
 * Maps a sample to its JSON keys. The key strings are independent of the member names
 * ("http_method" for Method), so renaming a member must leave them unchanged.
 */
#include "stat/metrics/api_call_sample.h"

namespace sv::stat::metrics {

void WriteJSON(base::json::ObjectWriter& w, const APICallSample& s) {
    w.Field("sv_ver", s.SVVer)
        .Field("zq_ver", s.ZQVer)
        .Field("ctimestamp", s.CTimestamp)
        .Field("server_id", s.ServerID)
        .Field("zefa", s.ZEFA)
        .Field("endpoint", s.Endpoint)
        .Field("user_name", s.UserName)
        .Field("http_method", s.Method)
        .Field("status_code", s.StatusCode)
        .Field("params", s.Params)
        .Field("duration", s.Duration);
}

}  // namespace sv::stat::metrics
