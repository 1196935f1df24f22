/*
 * Portions from the caller's thread are queued in memory and posted as JSON by a single detached
 * worker thread. A portion goes from enqueue through the bounded queue to worker, then
 * pushToServer, which calls attempt once or under the back-off. The pusher and the thread share
 * one State, so the worker can outlive the pusher object. stop clears isActive and closes the
 * queue; the worker then empties it and raises stopped, which is what wait looks for. A wait
 * without a stop therefore lasts until its context ends.
 */
#include "stat/pusher.h"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <utility>

#include "base/json/writer.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "sentry/sentry.h"
#include "stat/environment/environment.h"

namespace sv::stat {

// Built on first use, which C++ makes thread-safe, so the order of static initialisation across
// source files does not matter.
const base::Error& ErrPusherStopped() {
    static const base::Error e("pusher is stopped");
    return e;
}

const base::Error& ErrUnauthorized() {
    static const base::Error e("unauthorized");
    return e;
}

const base::Error& ErrMethodKeyMissing() {
    static const base::Error e("method key is missing");
    return e;
}

namespace {

// A header value the HTTP client refuses (it would split or cut the header): control characters but tab.
bool validHeaderValue(std::string_view v) {
    // The bytes are read as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

std::string portionJSON(const Portion& p) {
    // Used for logging only: a portion that cannot be marshalled appears as null instead of
    // failing the log call.
    auto text = base::json::Marshal(p);
    return text ? *text : "null";
}

}  // namespace

struct hxPusher::State {
    // Members are initialised in the order of their declaration, not of this list. backoffPolicy
    // copies now, so now must stay declared before it.
    State(const config::StatConfig& settings, PusherOptions options)
        : statServerURL(fmt::format("{}://{}/{}", settings.Insecure ? "http" : "https", settings.StatServer,
                                    "api/v2/send-message/")),
          queue(kPusherQueueSize),
          logger(log::Instance().With({log::String("component", "hxPusher")})),
          client(options.client ? std::move(options.client) : std::make_shared<const base::HttpClient>()),
          now(options.now ? std::move(options.now) : base::ExponentialBackOff::Now([] { return base::Clock::now(); })),
          sleep(std::move(options.sleep)),
          backoffPolicy(kPusherBackOff, std::move(options.random), now) {}

    void worker();
    base::Status pushToServer(const Portion& portion);
    base::Attempt attempt(const Portion& portion, const std::string& metric, bool underBackOff);
    // Handed to RetryNotify, which reports through it a failed try and the pause before the next
    // one.
    void notifyFn(const base::Error& err, std::chrono::nanoseconds pause) const {
        logger.Error("operation failed", {log::Err(err), log::Duration("nextBackOff", pause)});
    }
    void raiseStopped() {
        {
            // The flag changes under mu so that a waiter cannot test it, find it false and fall
            // asleep after the notification has gone by.
            base::MutexLock lock(mu);
            stopped = true;
        }
        cv.notify_all();
    }

    const std::string statServerURL;
    base::BoundedQueue<Portion> queue;
    // Atomic because callers and the worker read it without mu. It goes from true to false once
    // and is not set again.
    std::atomic<bool> isActive{true};
    const log::Logger logger;
    const std::shared_ptr<const base::HttpClient> client;
    const base::ExponentialBackOff::Now now;
    const base::Sleeper sleep;
    // The nominal pauses grow as 500, 750, 1125 ms and so on. Each is spread by half either way,
    // so the first lies between 250 and 750 ms.
    base::ExponentialBackOff backoffPolicy;  // the worker's alone

    base::Mutex mu;
    std::condition_variable cv;
    bool stopped GUARDED_BY(mu) = false;  // the worker has ended
};

void hxPusher::State::worker() {
    for (;;) {
        auto portion = queue.Pop();
        if (!portion) break;  // closed and empty
        // A portion that fails for good is logged and dropped; it does not return to the queue,
        // and the worker goes on with the next one.
        if (auto st = pushToServer(*portion); !st) {
            logger.Error("failed to push portion to the server", {log::Err(st.error())});
        }
    }
    logger.Info("worker stopped");
    // Raised last, so a successful wait means that the queue has been emptied and the last post
    // has finished.
    raiseStopped();
}

base::Status hxPusher::State::pushToServer(const Portion& portion) {
    std::string metric;
    if (auto it = portion.find("method"); it != portion.end()) {
        // A string is taken as it is, because dump would put JSON quotes into the URL. Another
        // type is dumped, so the number 5 becomes "5".
        metric = it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
    }
    if (!isActive.load()) {
        // Taken after stop: one try, outside the back-off.
        base::Attempt a = attempt(portion, metric, false);
        if (a.err) return base::Fail(*a.err);
        return base::Ok();
    }
    const auto start = now();
    // The first try always goes: a portion taken just before a stop is sent once, as one taken after it is; a stop
    // ends only the retries.
    bool first = true;
    auto result = base::RetryNotify(
        [&] {
            // False for the first try and true from the second on; attempt looks at isActive only
            // when this is true.
            const bool retry = !first;
            first = false;
            return attempt(portion, metric, retry);
        },
        backoffPolicy, [this](const base::Error& e, std::chrono::nanoseconds d) { notifyFn(e, d); }, sleep);
    // Covers the whole run, pauses between the tries included, not just the last request.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
    log::Fields fields{log::String("metric", metric), log::Int("durationMs", took.count())};
    if (!result) fields.push_back(log::Err(result.error()));
    logger.Debug("stat has been sent", std::move(fields));
    // One policy serves all portions in turn. Without the reset the next portion could inherit the
    // grown pauses of this one.
    backoffPolicy.Reset();
    return result;
}

base::Attempt hxPusher::State::attempt(const Portion& portion, const std::string& metric, bool underBackOff) {
    // Permanent ends the retry loop at once. A stop during a pause is noticed here, when the pause
    // is over.
    if (underBackOff && !isActive.load()) return base::Attempt::Permanent(ErrPusherStopped());

    auto body = base::json::Marshal(portion);
    if (!body) {
        logger.Error("failed to marshal statistic", {log::Err(body.error()), log::String("metric", metric)});
        // Permanent, since the same portion would fail to marshal again on each retry.
        return base::Attempt::Permanent(base::Wrap(body.error(), "failed to marshal statistic"));
    }

    base::HttpRequest req;
    req.method = "POST";
    req.url = statServerURL + metric;
    if (auto bad = base::CheckURL(req.url)) {
        return base::Attempt::Retry(base::Wrap(*bad, "failed to build request"));
    }
    req.body = std::move(*body);
    req.timeout = kPushTimeout;
    req.headers.Set("Content-Type", "application/json");
    // Read anew for each try, not kept from the first one.
    const std::string token = environment::Token();

    // The lambda gives a refused token and a failed request the same kind of result, so both are
    // logged and retried by the one branch below.
    auto resp = [&]() -> base::Result<base::HttpResponse> {
        if (!validHeaderValue(token)) {
            // Never sent: a line end would end the header and start another.
            return base::Fail(base::Errorf("{} {}: net/http: invalid header field value for \"X-Auth\"",
                                           base::MethodTitle(req.method), base::Quote(req.url)));
        }
        req.headers.Set("X-Auth", token);
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPushTimeout);
        auto r = client->Do(ctx, req);
        // The response is already in r, so ending the context here only releases its deadline.
        cancel();
        return r;
    }();
    if (!resp) {
        logger.Error("failed to send stat", {log::String("statistic", metric), log::Err(resp.error())});
        return base::Attempt::Retry(base::Wrap(resp.error(), "POST failed"));
    }

    const int status = resp->status;
    // Reporting does not decide the outcome: control falls through to the checks below. A portion
    // retried on 404 is therefore reported once per try, while a 5xx status is not reported here.
    if (status >= 400 && status <= 499) {
        sentry::LogErrorAndCaptureException(
            logger, "sent statistics failed with 4XX status",
            base::Errorf("POST failed: server returned code {}: {}", status, resp->body));
    }
    // Only 200 counts as delivered. 401 ends the retries, as repeating the post would not make the
    // token valid; other codes, 204 and 503 alike, are retried until the back-off gives up.
    if (status == 200) return base::Attempt::Success();
    if (status == 401) return base::Attempt::Permanent(ErrUnauthorized());
    return base::Attempt::Retry(base::Errorf("POST failed: server returned code {}, data: {}", status, resp->body));
}

void hxPusher::enqueue(Portion portion) {
    State& s = *state_;
    // After a stop the portion is dropped with a warning; the caller gets no error back.
    if (!s.isActive.load()) {
        s.logger.Warn("queue was closed, pusher is stopping");
        return;
    }
    // Checked before queueing because the method value becomes the last part of the request URL. A
    // portion without it is reported and dropped.
    if (!portion.contains("method")) {
        sentry::LogErrorAndCaptureException(s.logger.With({log::Raw("portion", portionJSON(portion))}),
                                            "method key is missing", ErrMethodKeyMissing());
        return;
    }
    if (!s.queue.TryPush(std::move(portion))) {
        s.logger.Error("queue is full, 10 percent of statistic will be dropped");
        // With 500 portions queued, the 501st is refused and the 50 oldest go, which leaves 450.
        // The next 50 portions then fit without another loss, even if the worker takes none
        // meanwhile.
        s.queue.DropOldest(kPusherDropCount);  // the new portion goes too
    }
}

void hxPusher::stop() {
    // The flag must fall before the queue closes: a portion popped after the close is then seen as
    // taken after the stop and gets its single try. In the other order it could still enter the
    // back-off.
    state_->isActive.store(false);
    state_->queue.Close();
}

base::Status hxPusher::wait(const base::Context& ctx) {
    State& s = *state_;
    // The empty lock section makes the callback wait until the waiter is either asleep or has yet
    // to test the condition. Notifying without it could fall between the test and the sleep and be
    // lost.
    base::DoneCallback wake = ctx.OnDone([&s] {
        { base::MutexLock lock(s.mu); }
        s.cv.notify_all();
    });
    base::MutexLock lock(s.mu);
    lock.Wait(s.cv, [&]() REQUIRES(s.mu) { return s.stopped || ctx.Done(); });
    // Tested before the context, so a worker that ended just as the context did still counts as
    // success. Past this line the context must be done, and so its error is set.
    if (s.stopped) return base::Ok();
    return base::Fail(*ctx.Err());
}

const std::string& hxPusher::URL() const { return state_->statServerURL; }

// Counts the portions still waiting; the one being posted has already left the queue.
size_t hxPusher::QueueSize() const { return state_->queue.Size(); }

std::unique_ptr<hxPusher> newHXPusher(const config::StatConfig& settings, PusherOptions options) {
    // The thread's lambda holds its own copy of this pointer, which keeps the State alive after
    // the pusher is destroyed.
    auto state = std::make_shared<hxPusher::State>(settings, std::move(options));
    // Detached: a worker still running when the process ends is never joined.
    std::thread([state] { state->worker(); }).detach();
    return std::make_unique<hxPusher>(std::move(state));
}

}  // namespace sv::stat
