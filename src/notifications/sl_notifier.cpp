/*
 * Sends exceeded-limit records to a Unix stream socket in periodic batches. Notify builds a
 * record's key and pushes the record into a bounded queue; a batching thread moves it into the
 * batch, which drops keys already pending; on a tick the worker drains the batch and sends what it
 * got as one JSON document. The threads are detached and share one State through shared_ptr, so it
 * can outlive the notifier object. When the context ends, the watcher closes the queue, which ends
 * the batching thread, and the worker's ticker wait fails, which ends its loop.
 */
#include "notifications/sl_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/duration.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "base/unique_fd.h"
#include "sentry/sentry.h"

namespace sv::notifications {

void WriteJSON(base::json::ObjectWriter& w, const SLInfo& v) {
    w.Field("account", v.Account).Field("domain", v.Domain).Field("sender", v.Sender).Field("limit", v.Limit);
}

namespace {

// Gives the nested "params" object a WriteJSON overload of its own. It only borrows the payload,
// which must live until marshalling is done; String() passes `this`, so that holds.
struct params {
    const slPayload* p;
};
void WriteJSON(base::json::ObjectWriter& w, const params& v) {
    w.Field("subject", v.p->Subject).Field("limits", v.p->Limits);
}
struct envelope {
    const slPayload* p;
};
void WriteJSON(base::json::ObjectWriter& w, const envelope& v) {
    w.Field("message_type", std::string("SVLimit")).Field("params", params{v.p});
}

base::Error sysError(const char* op, int err) { return base::Errorf("{}: {}", op, base::ErrnoText(err)); }

// Milliseconds left until `deadline`, at least 0.
int msLeft(base::Clock::time_point deadline) {
    // The cast truncates: with less than a millisecond left this is 0, and poll then checks the
    // state once without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; a timeout is "i/o timeout".
base::Status waitFd(int fd, short events, base::Clock::time_point deadline) {
    // A signal that interrupts poll starts another round with the time recomputed from the fixed
    // deadline, so repeated signals cannot stretch the wait.
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        // POLLERR and POLLHUP end the wait here too, so a caller learns of a broken socket from
        // its next call on the fd.
        if (n > 0) return base::Ok();
        if (n == 0) return base::Fail(base::Errorf("i/o timeout"));
        if (errno != EINTR) return base::Fail(sysError("poll", errno));
    }
}

}  // namespace

base::Result<std::string> slPayload::String() const { return base::json::Marshal(envelope{this}); }

std::string Subject(const std::vector<SLInfo>& limits) {
    if (limits.size() == 1) {
        return "Sender limit exceeded for the " + models::am::constants::String(limits[0].Cause);
    }
    return "Sender limit exceeded for the group of objects";
}

void batch::add(const SLInfo& info) {
    base::MutexLock lock(mu_);
    // Records are compared by key alone, so buildKey must have run before: two records with empty
    // keys would count as one.
    if (!keys_.insert(info.key).second) return;
    data_.push_back(std::make_unique<SLInfo>(info));
}

std::vector<SLInfo> batch::drain() {
    base::MutexLock lock(mu_);
    std::vector<SLInfo> out;
    if (data_.empty()) return out;
    out.reserve(data_.size());
    for (auto& d : data_) out.push_back(std::move(*d));
    data_.clear();
    // Cleared under the same lock as the data; a key left behind would make add drop that limit's
    // later records for good.
    keys_ = {};
    return out;
}

void slNotifier::Notify(SLInfo info) {
    // Built before the push, because the batching thread compares records by this key and does not
    // build it itself.
    info.buildKey();
    auto& s = *state_;
    if (s.ctx.Done()) return;
    // Fails at once when the queue is closed, and wakes when the context ends while waiting for room.
    (void)s.inChan.Push(s.ctx, std::move(info));
}

std::shared_ptr<slNotifier> NewSlNotifier(const base::Context& ctx, const config::NotificationsConfig& settings,
                                          SlNotifierOptions opts) {
    auto n = std::shared_ptr<slNotifier>(new slNotifier());
    auto s = std::make_shared<slNotifier::State>();
    s->socketPath = settings.SocketPath.empty() ? kDefaultSocketPath : settings.SocketPath;
    s->interval = settings.Interval < std::chrono::milliseconds(1) ? kDefaultInterval : settings.Interval;
    s->ctx = ctx;
    s->logger = log::Instance().With({log::String("component", "slNotifier")});
    s->opts = std::move(opts);
    n->state_ = s;
    s->logger.Info("notifier initialized");

    // Counted before the threads start, so a wait right after construction cannot find zero and
    // return early.
    s->tasks.Add(2);
    std::thread([s] {
        // Sleep returns false once the context ends; the 24 hours only bound a single sleep, after
        // which the loop starts another.
        while (base::Sleep(s->ctx, std::chrono::hours(24))) {
        }
        s->logger.Info("stopping notifier");
        s->inChan.Close();
        s->tasks.Done();
    }).detach();
    std::thread([s] {
        s->worker();
        s->tasks.Done();
    }).detach();
    return n;
}

void slNotifier::State::worker() {
    auto l = logger.With({log::String("method", "worker"), log::String("interval", base::DurationString(interval))});
    l.Info("start");
    base::Ticker ticker(std::chrono::duration_cast<base::Clock::duration>(interval));

    if (opts.batching) {
        // Added while the worker still holds its own count, so the total cannot touch zero in
        // between.
        tasks.Add();
        std::thread([self = shared_from_this()] {
            for (;;) {
                auto r = self->inChan.Pop();
                if (!r) break;
                self->batch.add(*r);
            }
            self->logger.Info("stop batch collecting");
            self->tasks.Done();
        }).detach();
    }

    // Ends with the context: what is still pending then is never sent.
    while (ticker.Wait(ctx)) {
        // Draining before the send lets a key that comes in during the send and its retries be
        // collected again for a later tick.
        auto limits = batch.drain();
        if (limits.empty()) continue;
        const std::string subject = Subject(limits);
        // A stop that cuts the retry pauses ends the process: that is no failure to report.
        if (auto st = notifyWithRetries(subject, limits); !st && !ctx.Done()) {
            auto err = base::Wrap(st.error(), "notification failed");
            sentry::CaptureException(err);
            l.Error("notification failed",
                    {log::String("key", limits.size() == 1 ? limits[0].key : "batch"),
                     log::Raw("payload", base::json::Marshal(limits).value_or("null")), log::Err(st.error())});
        }
    }
}

// Makes up to three attempts, each on a new connection, and logs every failure. The returned error
// carries the cause of the last attempt only.
base::Status slNotifier::State::notifyWithRetries(const std::string& subject, const std::vector<SLInfo>& limits) {
    constexpr int kAttempts = 3;
    base::Error last("");
    for (int i = 0; i < kAttempts; ++i) {
        auto st = notify(subject, limits);
        if (st) return base::Ok();
        last = st.error();
        logger.Error("failed to send notification", {log::Err(last)});
        // Sleep fails once the context has ended, which skips the remaining attempts.
        if (!base::Sleep(ctx, std::chrono::duration_cast<base::Clock::duration>(opts.retryPause))) break;
    }
    return base::Fail(base::Wrap(last, "failed to send notification after {} retries", kAttempts));
}

// One attempt: connect, write the whole document, close. Connect and write each get the full
// ioTimeout, so with the default 5 seconds an attempt can take about 10. Nothing is read back, so
// success means that the socket took the bytes, not that the daemon handled them.
base::Status slNotifier::State::notify(const std::string& subject, const std::vector<SLInfo>& limits) {
    const auto timeout = std::chrono::duration_cast<base::Clock::duration>(opts.ioTimeout);
    auto connFail = [&](const base::Error& cause) {
        return base::Fail(base::Wrap(cause, "failed to create socket connection to {}", socketPath));
    };
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return connFail(sysError("socket", errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `>=` keeps one byte for the terminating zero, which the zeroed addr supplies: where sun_path
    // has 108 bytes, as on Linux, the longest accepted path has 107.
    if (socketPath.size() >= sizeof(addr.sun_path)) return connFail(base::Errorf("invalid socket path"));
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

    const auto connectDeadline = base::Clock::now() + timeout;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return connFail(sysError("connect", errno));
        if (auto st = waitFd(fd.get(), POLLOUT, connectDeadline); !st) return connFail(st.error());
        int soErr = 0;
        socklen_t len = sizeof(soErr);
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) return connFail(sysError("connect", soErr));
    }

    auto msg = slPayload{subject, limits}.String();
    if (!msg) return base::Fail(base::Wrap(msg.error(), "failed to write to the socket {}", socketPath));
    const auto writeDeadline = base::Clock::now() + timeout;
    size_t off = 0;
    while (off < msg->size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; otherwise SIGPIPE would
        // by default end the process.
        ssize_t n = ::send(fd.get(), msg->data() + off, msg->size() - off, MSG_NOSIGNAL);
        if (n >= 0) {
            // send may take only a part: of 1000 bytes with 600 taken, the next round sends the
            // 400 from offset 600.
            off += static_cast<size_t>(n);
            continue;
        }
        // Stays Ok after EINTR, so the loop simply sends again; a full socket buffer waits for
        // room until the write deadline.
        base::Status st = base::Ok();
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            st = waitFd(fd.get(), POLLOUT, writeDeadline);
        } else if (errno != EINTR) {
            st = base::Fail(sysError("write", errno));
        }
        if (!st) {
            return base::Fail(base::Wrap(st.error(), "failed to write to the socket {}", socketPath));
        }
    }
    // No length or separator is written, so the end of the stream marks the end of the document.
    // Closing here keeps the daemon from waiting on the sample callback.
    fd.reset();

    if (opts.addSample) {
        stat::metrics::APICallSample s;
        s.Endpoint = socketPath;
        s.Method = "NOTIFICATION";
        // A fixed value, as no reply is read; failed attempts return earlier and leave no sample.
        s.StatusCode = 200;
        s.Params = std::map<std::string, base::json::Value>{
            {"subject", base::json::ToValue(subject)},
            {"count", base::json::ToValue(static_cast<int64_t>(limits.size()))}};
        opts.addSample(std::move(s));
    }
    logger.Info("notification sent successfully",
                {log::String("subject", subject), log::Int("count", static_cast<int64_t>(limits.size()))});
    return base::Ok();
}

}  // namespace sv::notifications
