#include "apiserver/call_sample_sink.h"

#include "stat/metric_objects.h"

namespace sv::apiserver {

namespace {

// Hands every sample to the process's API-call metric, which the statistics collector drains.
class MetricCallSampleSink final : public CallSampleSink {
public:
    void AddSample(stat::metrics::APICallSample sample) override {
        stat::APICallsMetric().AddSample(std::move(sample));
    }
};

}  // namespace

std::shared_ptr<CallSampleSink> DefaultCallSampleSink() {
    static const auto sink = std::make_shared<MetricCallSampleSink>();
    return sink;
}

}  // namespace sv::apiserver
