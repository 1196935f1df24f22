#pragma once
// Delivers envelopes from a bounded queue on a sender thread of its own; callers never wait for the network.
// Any thread calls Send and Flush; the sender thread runs `run` and `deliver`. `mu_` guards the queue, the busy
// and stopping flags and the rate limit; the counts are atomics.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "sentry/dsn.h"

namespace sv::sentry {

struct TransportOptions {
    std::string client;  // "name/version": the auth header's sentry_client and the User-Agent
    size_t queueSize = 30;
    std::chrono::milliseconds requestTimeout{30000};
    bool debug = false;  // "[Sentry] " lines on standard error
};

class Transport {
public:
    Transport(Dsn dsn, TransportOptions options);
    // Abandons what is still queued and interrupts a send in progress.
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Queues one envelope; false (and counted as dropped) when the queue is full or the service asked us to wait.
    bool Send(std::string envelope);
    // Waits until every queued envelope has been handled; false when the timeout passed first.
    bool Flush(std::chrono::milliseconds timeout);

    uint64_t Dropped() const { return dropped_.load(); }
    uint64_t Delivered() const { return delivered_.load(); }
    uint64_t Failed() const { return failed_.load(); }

private:
    void run();
    void deliver(const std::string& envelope);

    const Dsn dsn_;
    const TransportOptions options_;
    const std::string url_;
    const std::string auth_;

    base::Mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::string> queue_ GUARDED_BY(mu_);
    bool busy_ GUARDED_BY(mu_) = false;
    bool stopping_ GUARDED_BY(mu_) = false;
    base::Clock::time_point limitedUntil_ GUARDED_BY(mu_){};

    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> failed_{0};

    base::Context ctx_;
    base::CancelFunc cancel_;
    std::thread thread_;
};

}  // namespace sv::sentry
