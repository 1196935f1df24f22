#include "apiserver/call_sample_sink.h"

namespace sv::apiserver {

std::shared_ptr<CallSampleSink> DefaultCallSampleSink() {
    static const auto sink = std::make_shared<NoOpCallSampleSink>();
    return sink;
}

}  // namespace sv::apiserver
