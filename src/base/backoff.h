#pragma once
// Exponential back-off: randomised pauses around a base interval that grows by a
// multiplier up to a maximum, and a limit on the total time spent (a pause that would end past it is not begun).
#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace sv::base {

struct BackOffSettings {
    std::chrono::nanoseconds initialInterval{std::chrono::milliseconds(500)};
    double randomizationFactor = 0.5;
    double multiplier = 1.5;
    std::chrono::nanoseconds maxInterval{std::chrono::seconds(60)};
    std::chrono::nanoseconds maxElapsedTime{std::chrono::minutes(15)};  // 0: no limit
};

class ExponentialBackOff {
public:
    using Settings = BackOffSettings;
    // Uniform in [0, 1).
    using Random = std::function<double()>;
    using Now = std::function<Clock::time_point()>;

    // Empty functions take a seeded generator and the steady clock.
    explicit ExponentialBackOff(Settings settings = {}, Random random = {}, Now now = {});

    // The base interval back to the initial one, the elapsed time to 0.
    void Reset();
    // The next pause, drawn from [base - f*base, base + f*base]; the base then grows. Nothing when the elapsed
    // time plus that pause would pass the limit.
    std::optional<std::chrono::nanoseconds> NextBackOff();

    std::chrono::nanoseconds CurrentInterval() const { return current_; }
    std::chrono::nanoseconds Elapsed() const;

private:
    Settings s_;
    Random random_;
    Now now_;
    std::chrono::nanoseconds current_;
    Clock::time_point start_;
};

// What one try gave: success, a failure worth another try, or a failure that ends the tries at once.
struct Attempt {
    std::optional<Error> err;
    bool permanent = false;

    static Attempt Success() { return {}; }
    static Attempt Retry(Error e) { return {std::move(e), false}; }
    static Attempt Permanent(Error e) { return {std::move(e), true}; }
};

using Notify = std::function<void(const Error&, std::chrono::nanoseconds)>;
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// Resets the policy, then runs op until it succeeds, fails permanently or the policy gives up (the last error is
// returned); notify is called with the error and the pause before each pause.
[[nodiscard]] Status RetryNotify(const std::function<Attempt()>& op, ExponentialBackOff& policy, const Notify& notify,
                                 const Sleeper& sleep);

}  // namespace sv::base
