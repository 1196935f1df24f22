#include "stat/metrics/api_calls.h"

#include <chrono>
#include <utility>

#include "log/log.h"
#include "stat/environment/environment.h"
#include "stat/metrics/list_bound.h"
#include "version/packages.h"

namespace sv::stat::metrics {

APICalls::APICalls(std::string method, size_t limit) : method_(std::move(method)), limit_(limit == 0 ? 1 : limit) {}

void APICalls::AddSample(APICallSample sample) {
    // Everything that takes a lock of its own is read before the list's mutex.
    if (sample.ZQVer.empty()) sample.ZQVer = ZQVersion();
    if (sample.SVVer.empty()) sample.SVVer = version::SVVersion();
    sample.CTimestamp = UnixNow();
    sample.ZEFA = environment::ZEFA();
    sample.ServerID = environment::LicenseID();

    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (samples_.size() >= limit_) {
            samples_.pop_front();
            firstDrop = !std::exchange(warned_, true);
        }
        samples_.push_back(std::move(sample));
    }
    if (firstDrop) WarnListFull(method_, limit_);
}

base::Result<std::optional<Records>> APICalls::Payload() {
    std::deque<APICallSample> taken;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (samples_.empty()) return std::nullopt;
        taken.swap(samples_);
    }
    Records out;
    out.reserve(taken.size());
    for (const auto& s : taken) out.push_back(base::json::ToValue(s));
    return out;
}

}  // namespace sv::stat::metrics
