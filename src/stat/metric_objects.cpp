#include "stat/metric_objects.h"

namespace sv::stat {

// Leaked on purpose: request tasks may still add samples while the process ends.
metrics::APICalls& APICallsMetric() {
    static auto* m = new metrics::APICalls();
    return *m;
}

metrics::CleanerStat& CleanerMetric() {
    static auto* m = new metrics::CleanerStat();
    return *m;
}

metrics::RspamdStat& RspamdMetric() {
    static auto* m = new metrics::RspamdStat();
    return *m;
}

metrics::RspamdIncomingStat& RspamdIncomingMetric() {
    static auto* m = new metrics::RspamdIncomingStat();
    return *m;
}

}  // namespace sv::stat
