#pragma once
// Counts running tasks; Wait blocks until every one has called Done.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace sv::base {

class WaitGroup {
public:
    // Throws Panic("sync: negative WaitGroup counter") when the count would drop below zero.
    void Add(int64_t delta = 1);
    void Done() { Add(-1); }
    void Wait();
    // False when `d` passed (or the context ended) before the count reached zero.
    bool WaitFor(Clock::duration d);
    bool Wait(const Context& ctx);
    int64_t Count() const;

private:
    mutable std::mutex mu_;
    std::condition_variable zero_;
    int64_t count_ = 0;
};

}  // namespace sv::base
