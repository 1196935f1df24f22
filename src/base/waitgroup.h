#pragma once
// Counts running tasks; Wait blocks until every one has called Done. Any thread may call any member; `mu_`
// guards the count.
#include <condition_variable>
#include <cstdint>

#include "base/context.h"
#include "base/thread_annotations.h"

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
    mutable Mutex mu_;
    std::condition_variable zero_;
    int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace sv::base
