#pragma once
// A fixed-rate ticker that watches a context. Ticks fall on start + k * period; a tick missed while the owner
// was busy is delivered at once, and any further missed ticks are dropped (the rate is kept, no catch-up burst).
#include "base/context.h"

namespace sv::base {

class Ticker {
public:
    // The first tick is due one period after `start`. A period <= 0 is raised to 1 ns.
    explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

    // Waits for the next tick; false when the context ended first (or had ended already).
    bool Wait(const Context& ctx);
    // Restarts the grid: the next tick is one new period from now.
    void Reset(Clock::duration period);

    Clock::duration Period() const { return period_; }
    // When the next tick is due.
    Clock::time_point Next() const { return next_; }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace sv::base
