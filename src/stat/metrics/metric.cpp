/*
 * Fetches the service version once and returns copies of it.
 */
#include "stat/metrics/metric.h"

#include "sentry/sentry.h"

namespace sv::stat::metrics {

std::string ZQVersion() {
    static const std::string v = sentry::ServiceVersion();
    return v;
}

}  // namespace sv::stat::metrics
