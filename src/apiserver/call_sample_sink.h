#pragma once
// Where the route chain and the panic recovery hand one sample per call for the usage statistics.
#include <memory>

#include "stat/metrics/api_call_sample.h"

namespace sv::apiserver {

class CallSampleSink {
public:
    virtual ~CallSampleSink() = default;
    // The sample belongs to the sink from here on. Called from every request thread.
    virtual void AddSample(stat::metrics::APICallSample sample) = 0;
};

// The sink of servers built without one: the process's API-call metric.
std::shared_ptr<CallSampleSink> DefaultCallSampleSink();

}  // namespace sv::apiserver
