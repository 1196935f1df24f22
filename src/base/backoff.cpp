/*
 * Retries an operation with growing, randomised pauses. RetryNotify resets the policy, runs the
 * operation at least once, and asks NextBackOff for a pause after a failure that is not permanent;
 * when none is granted it returns the last error. The randomness touches the pause only, not the
 * stored interval.
 */
#include "base/backoff.h"

#include <random>
#include <thread>

namespace sv::base {

ExponentialBackOff::ExponentialBackOff(Settings settings, Random random, Now now)
    : s_(settings), random_(std::move(random)), now_(std::move(now)) {
    if (!random_) {
        random_ = [gen = std::mt19937_64(std::random_device{}()),
                   dist = std::uniform_real_distribution<double>(0.0, 1.0)]() mutable { return dist(gen); };
    }
    if (!now_) now_ = [] { return Clock::now(); };
    // Reset reads the clock, so now_ has to be set by this point.
    Reset();
}

void ExponentialBackOff::Reset() {
    current_ = s_.initialInterval;
    start_ = now_();
}

std::chrono::nanoseconds ExponentialBackOff::Elapsed() const { return now_() - start_; }

std::optional<std::chrono::nanoseconds> ExponentialBackOff::NextBackOff() {
    const auto elapsed = Elapsed();
    const double cur = static_cast<double>(current_.count());
    const double delta = s_.randomizationFactor * cur;
    const double lo = cur - delta;
    const double hi = cur + delta;
    // +1 ns so that the top of the range can be drawn.
    const auto pause = std::chrono::nanoseconds(static_cast<int64_t>(lo + random_() * (hi - lo + 1)));
    // Compared by division, so a product above the maximum is not formed. With a multiplier of 1.5
    // and a maximum of 900 ns, 700 goes to 900 and 400 to 600.
    if (static_cast<double>(current_.count()) >= static_cast<double>(s_.maxInterval.count()) / s_.multiplier) {
        current_ = s_.maxInterval;
    } else {
        current_ = std::chrono::nanoseconds(static_cast<int64_t>(cur * s_.multiplier));
    }
    // The coming pause counts too, so the retries end before a sleep that would pass the limit; a
    // limit of 0 means none.
    if (s_.maxElapsedTime.count() != 0 && elapsed + pause > s_.maxElapsedTime) return std::nullopt;
    return pause;
}

Status RetryNotify(const std::function<Attempt()>& op, ExponentialBackOff& policy, const Notify& notify,
                   const Sleeper& sleep) {
    policy.Reset();
    for (;;) {
        Attempt a = op();
        if (!a.err) return Ok();
        if (a.permanent) return Fail(*a.err);
        auto pause = policy.NextBackOff();
        if (!pause) return Fail(*a.err);
        if (notify) notify(*a.err, *pause);
        if (sleep) {
            sleep(*pause);
        } else {
            std::this_thread::sleep_for(*pause);
        }
    }
}

}  // namespace sv::base
