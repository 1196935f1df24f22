#pragma once
// One recorded call of the API (or a notification, or a heartbeat), as the statistics server receives it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/writer.h"

namespace sv::stat::metrics {

struct APICallSample {
    // Completed when the sample is added to the API-call metric.
    std::string SVVer{};
    std::string ZQVer{};
    int64_t CTimestamp = 0;
    std::string ServerID{};
    std::string ZEFA{};
    // Filled by the producer.
    std::string Endpoint{};
    std::string UserName{};
    std::string Method{};
    int64_t StatusCode = 0;
    // null when the producer gave none; written with sorted keys.
    std::optional<std::map<std::string, base::json::Value>> Params{};
    int64_t Duration = 0;  // milliseconds
};

// {"sv_ver", "zq_ver", "ctimestamp", "server_id", "zefa", "endpoint", "user_name", "http_method", "status_code",
// "params", "duration"}
void WriteJSON(base::json::ObjectWriter& w, const APICallSample& s);

}  // namespace sv::stat::metrics
