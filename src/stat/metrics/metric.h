#pragma once
// A kind of statistics, known by its metric name. The collector asks each kind, once per push interval, for what it
// gathered since it was last asked.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/writer.h"

namespace sv::stat::metrics {

inline constexpr std::string_view kAPICallsMethod = "SV_ZQ_API_CALLS";
inline constexpr std::string_view kCleanerStatMethod = "SV_ZQ_CLEANER_STAT";
inline constexpr std::string_view kRspamdStatMethod = "SV_ZQ_RSPAMD_STAT";
inline constexpr std::string_view kRspamdIncomingStatMethod = "SV_ZQ_RSPAMD_INCOMING_STAT";

// The records of one collection, each already in its JSON form.
using Records = std::vector<base::json::Value>;

class Metric {
public:
    virtual ~Metric() = default;
    virtual std::string Method() const = 0;
    // What was gathered since the previous call, which is then forgotten. No list: nothing to send (always so with
    // an error). A list that is present is sent, even an empty one.
    [[nodiscard]] virtual base::Result<std::optional<Records>> Payload() = 0;
};

// The service's own version, as the records carry it in "zq_ver".
std::string ZQVersion();

}  // namespace sv::stat::metrics
