/*
 * Moves envelopes from callers to the reporting service through one queue and one sender thread.
 * Send appends and wakes the thread; run takes one envelope at a time, releases the lock for the
 * network call in deliver, and signals Flush when nothing is left. A response can set
 * limitedUntil_, and until that moment both Send and run discard envelopes. There are no retries:
 * each envelope ends up in one of the three counts, dropped, delivered or failed.
 */
#include "sentry/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/http_client.h"
#include "base/thread_annotations.h"

namespace sv::sentry {

namespace {

constexpr std::chrono::seconds kDefaultRetryAfter{60};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// from_chars stops at the first character that is not a digit, which is how "60.5" gives 60. Empty
// text, a negative number, an overflow or an HTTP date gives nullopt.
std::optional<std::chrono::seconds> seconds(std::string_view s) {
    s = trim(s);
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "60" or "60.5": the whole seconds are enough.
    if (ec != std::errc() || p == s.data() || v < 0) return std::nullopt;
    return std::chrono::seconds(v);
}

// How long the service wants no events: the longest limit of "X-Sentry-Rate-Limits" that covers events
// (no categories, or "error" among them), else "Retry-After" on a 429.
std::optional<std::chrono::seconds> retryAfter(const base::HttpResponse& resp) {
    // Example: "60:error;transaction:key, 10" has two entries. The first lists "error" and gives
    // 60; the second has no categories, so it covers everything and gives 10; the result is 60.
    std::optional<std::chrono::seconds> wait;
    std::string limits = resp.headers.Get("X-Sentry-Rate-Limits");
    std::string_view rest = limits;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        auto c1 = entry.find(':');
        auto secs = seconds(entry.substr(0, c1));
        if (!secs) continue;
        std::string_view cats = c1 == std::string_view::npos ? std::string_view{} : entry.substr(c1 + 1);
        // Keeps the category list and cuts off the fields after the next colon.
        cats = cats.substr(0, cats.find(':'));
        bool covers = cats.empty();
        while (!covers && !cats.empty()) {
            auto semi = cats.find(';');
            covers = trim(cats.substr(0, semi)) == "error";
            cats = semi == std::string_view::npos ? std::string_view{} : cats.substr(semi + 1);
        }
        if (covers) wait = std::max(wait.value_or(std::chrono::seconds(0)), *secs);
    }
    // Also reached when the limits header was present but none of its entries covered errors.
    if (!wait && resp.status == 429) wait = seconds(resp.headers.Get("Retry-After")).value_or(kDefaultRetryAfter);
    return wait;
}

}  // namespace

Transport::Transport(Dsn dsn, TransportOptions options)
    : dsn_(std::move(dsn)),
      options_(std::move(options)),
      url_(dsn_.EnvelopeURL()),
      auth_(dsn_.AuthHeader(options_.client)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    // Started last, because run uses the context and the other members at once.
    thread_ = std::thread([this] { run(); });
}

Transport::~Transport() {
    {
        base::MutexLock lock(mu_);
        stopping_ = true;
        dropped_ += queue_.size();
        queue_.clear();
    }
    wake_.notify_all();
    // Ends a request in progress, so that join does not have to wait for the request timeout.
    cancel_();
    thread_.join();
    idle_.notify_all();
}

bool Transport::Send(std::string envelope) {
    {
        base::MutexLock lock(mu_);
        // A queueSize of 0 makes this true for each call, so such a transport refuses everything.
        if (stopping_ || queue_.size() >= options_.queueSize || base::Clock::now() < limitedUntil_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(envelope));
    }
    wake_.notify_one();
    return true;
}

bool Transport::Flush(std::chrono::milliseconds timeout) {
    base::MutexLock lock(mu_);
    // busy_ matters here: the queue is already empty while its last envelope is still being sent.
    // A stop also ends the wait, but then counts as not flushed.
    bool done = lock.WaitFor(idle_, timeout, [&]() REQUIRES(mu_) { return stopping_ || (queue_.empty() && !busy_); });
    done = done && !stopping_;
    if (options_.debug)
        fmt::print(stderr, "[Sentry] {}\n", done ? "Buffer flushed successfully." : "Flush timeout reached");
    return done;
}

void Transport::run() {
    base::MutexLock lock(mu_);
    for (;;) {
        lock.Wait(wake_, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::string envelope = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // Checked again because the answer to an earlier envelope may have set a limit after this
        // one was queued.
        bool limited = base::Clock::now() < limitedUntil_;
        lock.Unlock();
        if (limited) {
            ++dropped_;
        } else {
            deliver(envelope);
        }
        // The lock must be held again before busy_ changes and before the loop waits on wake_.
        lock.Lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

void Transport::deliver(const std::string& envelope) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers.Set("Content-Type", "application/x-sentry-envelope");
    req.headers.Set("X-Sentry-Auth", auth_);
    req.headers.Set("User-Agent", options_.client);
    req.body = envelope;
    req.timeout = options_.requestTimeout;
    if (options_.debug) fmt::print(stderr, "[Sentry] Sending envelope to {} ({} bytes)\n", url_, envelope.size());

    auto resp = base::HttpClient().Do(ctx_, req);
    if (!resp) {
        ++failed_;
        if (options_.debug) fmt::print(stderr, "[Sentry] Sending failed: {}\n", resp.error());
        return;
    }
    // Read before the status is judged, since a successful response can announce a limit too.
    if (auto wait = retryAfter(*resp)) {
        base::MutexLock lock(mu_);
        // max keeps a longer limit already in force from being shortened by a later, smaller one.
        limitedUntil_ = std::max(limitedUntil_, base::Clock::now() + *wait);
    }
    if (resp->status >= 200 && resp->status < 300) {
        ++delivered_;
    } else {
        ++failed_;
        if (options_.debug) fmt::print(stderr, "[Sentry] Sending failed with status {}\n", resp->status);
    }
}

}  // namespace sv::sentry
