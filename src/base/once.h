#pragma once
// Runs a body at most once. Unlike std::call_once the Once is spent even when the body throws: the exception
// reaches the first caller and later callers return at once. Concurrent callers wait for the first body to end.
// Any thread may call. `mu_` guards no member: it only makes later callers wait for the body; `done_` is an atomic
// read before the lock.
#include <atomic>
#include <utility>

#include "base/thread_annotations.h"

namespace sv::base {

class Once {
public:
    template <typename F>
    void Do(F&& body) {
        if (done_.load(std::memory_order_acquire)) return;
        MutexLock lock(mu_);
        if (done_.load(std::memory_order_relaxed)) return;
        struct Spend {
            std::atomic<bool>& done;
            ~Spend() { done.store(true, std::memory_order_release); }
        } spend{done_};
        std::forward<F>(body)();
    }
    bool Done() const { return done_.load(std::memory_order_acquire); }

private:
    Mutex mu_;
    std::atomic<bool> done_{false};
};

}  // namespace sv::base
