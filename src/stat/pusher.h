#pragma once
// The statistics pusher: a queue of portions and one worker that posts them, one at a time, to the statistics
// server, retrying failed posts under an exponential back-off for up to 5 minutes per portion. Handing over a
// portion never waits: a full queue sheds its 50 oldest portions together with the new one.
//
//   auto pusher = stat::newHXPusher(config::Instance().Stat);
//   pusher->enqueue(portion);              // collector's task only
//   pusher->stop();                        // once, after the last enqueue: what is queued gets one try each
//   auto st = pusher->wait(ctx10s);        // the worker's end, or the context's error
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/backoff.h"
#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "config/config.h"
#include "log/log.h"
#include "stat/portion.h"

namespace sv::stat {

inline constexpr size_t kPusherQueueSize = 500;
inline constexpr size_t kPusherDropCount = 50;
inline constexpr std::chrono::seconds kPushTimeout{60};
// 500 ms, x1.5, +-50 %, at most 60 s, 5 minutes per portion.
inline constexpr base::BackOffSettings kPusherBackOff{std::chrono::milliseconds(500), 0.5, 1.5,
                                                      std::chrono::seconds(60), std::chrono::minutes(5)};

// "pusher is stopped", "unauthorized", "method key is missing"
const base::Error& ErrPusherStopped();
const base::Error& ErrUnauthorized();
const base::Error& ErrMethodKeyMissing();

class Pusher {
public:
    virtual ~Pusher() = default;
    virtual void enqueue(Portion portion) = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual base::Status wait(const base::Context& ctx) = 0;
};

// The pieces a test replaces; empty ones take the real HTTP client, a seeded generator, the steady clock and a
// plain sleep (a pause is never cut short, not even by stop).
struct PusherOptions {
    std::shared_ptr<const base::HttpClient> client;
    base::ExponentialBackOff::Random random;
    base::ExponentialBackOff::Now now;
    base::Sleeper sleep;
};

class hxPusher final : public Pusher {
public:
    struct State;
    explicit hxPusher(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The worker is never joined: after a failed wait it goes on emptying the queue in the background.
    ~hxPusher() override = default;

    void enqueue(Portion portion) override;
    void stop() override;
    [[nodiscard]] base::Status wait(const base::Context& ctx) override;

    // The base URL, ending in a slash; the metric name is appended for each request.
    const std::string& URL() const;
    size_t QueueSize() const;

private:
    std::shared_ptr<State> state_;
};

// Uses Stat.StatServer and Stat.Insecure ("http" instead of "https"); starts the worker.
std::unique_ptr<hxPusher> newHXPusher(const config::StatConfig& settings, PusherOptions options = {});

}  // namespace sv::stat
