#pragma once
// What the collector hands the pusher: {"method": <metric name>, "payload": [ ...records... ]}, keys sorted.
#include <map>
#include <string>

#include "base/json/writer.h"
#include "stat/metrics/metric.h"

namespace sv::stat {

using Portion = std::map<std::string, base::json::Value>;

inline Portion MakePortion(const std::string& method, metrics::Records payload) {
    base::json::Value list = base::json::Value::array();
    auto& arr = list.get_ref<base::json::Value::array_t&>();
    arr.reserve(payload.size());
    for (auto& r : payload) arr.push_back(std::move(r));
    return Portion{{"method", method}, {"payload", std::move(list)}};
}

}  // namespace sv::stat
