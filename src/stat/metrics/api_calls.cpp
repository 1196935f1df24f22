/*
 * Collects API-call samples in a list bounded by count and by estimated bytes. AddSample completes
 * a sample, makes room by dropping from the front and appends it; Payload empties the list and
 * converts it to JSON. Both sides meet only at the mutex, which is held for list work and not for
 * conversion or logging.
 */
#include "stat/metrics/api_calls.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/thread_annotations.h"
#include "log/log.h"
#include "stat/environment/environment.h"
#include "stat/metrics/list_bound.h"
#include "version/packages.h"

namespace sv::stat::metrics {

size_t APICallSampleBytes(const APICallSample& s) {
    constexpr size_t kEntry = 96;  // a map node with its key and value records
    size_t n = sizeof(APICallSample) + s.SVVer.size() + s.ZQVer.size() + s.ServerID.size() + s.ZEFA.size() +
               s.Endpoint.size() + s.UserName.size() + s.Method.size();
    if (s.Params) {
        for (const auto& [name, value] : *s.Params) {
            n += kEntry + name.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
        }
    }
    return n;
}

// A limit of 0 becomes 1, so the list can always hold the newest sample.
APICalls::APICalls(std::string method, size_t limit, size_t byteLimit)
    : method_(std::move(method)), limit_(limit == 0 ? 1 : limit), byteLimit_(byteLimit) {}

void APICalls::AddSample(APICallSample sample) {
    // Everything that takes a lock of its own is read before the list's mutex.
    if (sample.ZQVer.empty()) sample.ZQVer = ZQVersion();
    if (sample.SVVer.empty()) sample.SVVer = version::SVVersion();
    sample.CTimestamp = UnixNow();
    sample.ZEFA = environment::ZEFA();
    sample.ServerID = environment::LicenseID();

    const size_t size = APICallSampleBytes(sample);
    bool firstDrop = false;
    {
        base::MutexLock lock(mu_);
        // With a byte limit of 100, held samples of 60 and 30 and a new one of 50, 90 + 50 is too
        // much; dropping the 60 leaves 30 + 50 = 80. The emptiness test ends the loop for a sample
        // larger than the whole limit, which is then kept alone.
        while (!samples_.empty() && (samples_.size() >= limit_ || bytes_ + size > byteLimit_)) {
            // The minimum keeps the unsigned total from wrapping below zero.
            bytes_ -= std::min(bytes_, APICallSampleBytes(samples_.front()));
            samples_.pop_front();
            // warned_ is never cleared, so firstDrop becomes true for only one call in the
            // object's life.
            firstDrop = !std::exchange(warned_, true) || firstDrop;
        }
        bytes_ += size;
        samples_.push_back(std::move(sample));
    }
    if (firstDrop) WarnListFull(method_, limit_);
}

base::Result<std::optional<Records>> APICalls::Payload() {
    std::deque<APICallSample> taken;
    {
        base::MutexLock lock(mu_);
        if (samples_.empty()) return std::nullopt;
        // Swapping takes the whole list in one short step, so producers do not wait for the JSON
        // conversion below.
        taken.swap(samples_);
        bytes_ = 0;
    }
    Records out;
    out.reserve(taken.size());
    for (const auto& s : taken) out.push_back(base::json::ToValue(s));
    return out;
}

}  // namespace sv::stat::metrics
