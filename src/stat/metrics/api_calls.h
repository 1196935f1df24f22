#pragma once
// The API-call metric: one sample per routed request, per notification sent and per heartbeat, kept until the
// collector takes them. The connection threads, the notifier and the heartbeat add; the collector's task takes.
#include <cstddef>
#include <deque>
#include <string>

#include "base/thread_annotations.h"
#include "stat/metrics/api_call_sample.h"
#include "stat/metrics/metric.h"

namespace sv::stat::metrics {

// Without a collector nothing takes the samples: beyond this many, or this many bytes of them (as
// APICallSampleBytes counts them), the oldest go.
inline constexpr size_t kMaxAPICallSamples = 10000;
inline constexpr size_t kMaxAPICallSampleBytes = size_t{32} << 20;

// What a sample holds in memory, about: its texts and a share for each record and map entry.
size_t APICallSampleBytes(const APICallSample& s);

class APICalls final : public Metric {
public:
    explicit APICalls(std::string method = std::string(kAPICallsMethod), size_t limit = kMaxAPICallSamples,
                      size_t byteLimit = kMaxAPICallSampleBytes);

    std::string Method() const override { return method_; }
    // The samples added since the previous call, in order; none: no list.
    [[nodiscard]] base::Result<std::optional<Records>> Payload() override;

    // Completes the sample (versions unless the producer set them; time and identifiers always) and keeps it.
    void AddSample(APICallSample sample);

private:
    const std::string method_;
    const size_t limit_;
    const size_t byteLimit_;
    base::Mutex mu_;
    std::deque<APICallSample> samples_ GUARDED_BY(mu_);
    size_t bytes_ GUARDED_BY(mu_) = 0;  // of samples_
    bool warned_ GUARDED_BY(mu_) = false;
};

}  // namespace sv::stat::metrics
