#include "base/ticker.h"

namespace sv::base {

namespace {

Clock::duration sane(Clock::duration period) { return period > Clock::duration::zero() ? period : Clock::duration(1); }

}  // namespace

Ticker::Ticker(Clock::duration period, Clock::time_point start) : period_(sane(period)), next_(start + period_) {}

bool Ticker::Wait(const Context& ctx) {
    if (ctx.Done()) return false;
    auto now = Clock::now();
    if (now < next_) {
        if (ctx.WaitFor(next_ - now)) return false;
        now = Clock::now();
    }
    // This tick is delivered; the following one is the first on the grid still ahead, so missed ones are dropped.
    auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
    return true;
}

void Ticker::Reset(Clock::duration period) {
    period_ = sane(period);
    next_ = Clock::now() + period_;
}

}  // namespace sv::base
