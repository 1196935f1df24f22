#include "base/waitgroup.h"

#include "base/panic.h"

namespace sv::base {

void WaitGroup::Add(int64_t delta) {
    bool zero = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (count_ + delta < 0) throw Panic("sync: negative WaitGroup counter");
        count_ += delta;
        zero = count_ == 0;
    }
    if (zero) zero_.notify_all();
}

void WaitGroup::Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    zero_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Clock::duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    return zero_.wait_for(lock, d, [&] { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
    DoneCallback wake = ctx.OnDone([this] {
        { std::lock_guard<std::mutex> lock(mu_); }
        zero_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    zero_.wait(lock, [&] { return count_ == 0 || ctx.Done(); });
    return count_ == 0;
}

int64_t WaitGroup::Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
}

}  // namespace sv::base
