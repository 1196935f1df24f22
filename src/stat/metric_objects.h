#pragma once
// The process-wide metric objects: made on first use, never replaced, never destroyed.
//
//   stat::APICallsMetric().AddSample({.Endpoint = path, .UserName = user, .Method = "GET", .StatusCode = 200,
//                                     .Params = params, .Duration = ms});
//   stat::CleanerMetric().StartCycle(); ... CleanerMetric().Add(n); ... CleanerMetric().FinishCycle();
#include "stat/metrics/api_calls.h"
#include "stat/metrics/cleaner_stat.h"
#include "stat/metrics/rspamd_stat.h"

namespace sv::stat {

metrics::APICalls& APICallsMetric();                  // "SV_ZQ_API_CALLS"
metrics::CleanerStat& CleanerMetric();                // "SV_ZQ_CLEANER_STAT"
metrics::RspamdStat& RspamdMetric();                  // "SV_ZQ_RSPAMD_STAT"
metrics::RspamdIncomingStat& RspamdIncomingMetric();  // "SV_ZQ_RSPAMD_INCOMING_STAT"

}  // namespace sv::stat
