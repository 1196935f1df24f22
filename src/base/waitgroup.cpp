/*
 * Keeps a count under a mutex and signals a condition variable when it reaches zero; the waits
 * test the count under that mutex.
 */
#include "base/waitgroup.h"

#include "base/panic.h"

namespace sv::base {

void WaitGroup::Add(int64_t delta) {
    bool zero = false;
    {
        MutexLock lock(mu_);
        // Tested before the change, so a throw leaves the count as it was.
        if (count_ + delta < 0) throw Panic("sync: negative WaitGroup counter");
        count_ += delta;
        zero = count_ == 0;
    }
    if (zero) zero_.notify_all();
}

void WaitGroup::Wait() {
    MutexLock lock(mu_);
    lock.Wait(zero_, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(Clock::duration d) {
    MutexLock lock(mu_);
    return lock.WaitFor(zero_, d, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
    // Taking mu_ before notifying keeps the wake from falling between a waiter's test and its
    // sleep.
    DoneCallback wake = ctx.OnDone([this] {
        { MutexLock lock(mu_); }
        zero_.notify_all();
    });
    MutexLock lock(mu_);
    lock.Wait(zero_, [&]() REQUIRES(mu_) { return count_ == 0 || ctx.Done(); });
    // A zero count wins even when the context has ended too.
    return count_ == 0;
}

int64_t WaitGroup::Count() const {
    MutexLock lock(mu_);
    return count_;
}

}  // namespace sv::base
