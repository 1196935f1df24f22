/*
 * Carries stop signals from an async-signal handler to an ordinary thread, which can log, run the
 * hook and cancel a context. The handler stores the signal's number in the slot of each live queue
 * and writes one byte to that queue's pipe; Wait sleeps on the other end, where the end of the
 * context also arrives as a byte. A mutex guards the claiming of slots and the installed actions,
 * but the handler cannot take it, so what they share is atomic. Teardown therefore has to wait for
 * running handlers before the pipe is closed.
 */
#include "cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include "apiserver/listener.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/thread_annotations.h"
#include "log/log.h"

namespace sv::cmd {

namespace {

constexpr int kStopSignals[] = {SIGABRT, SIGHUP, SIGINT, SIGTERM, SIGQUIT};
// A fixed array, because the handler walks it without a lock; a ninth queue alive at the same time
// panics.
constexpr int kSlots = 8;

// Bytes a queue's pipe carries: which of the two causes woke the waiter first.
constexpr char kSignalByte = 1;
constexpr char kDoneByte = 0;

// State the async-signal handler touches: lock-free atomics only.
struct Slot {
    // Also marks whether the slot is taken: a negative value means free, and the handler skips it.
    std::atomic<int> writeFd{-1};
    std::atomic<int> pending{0};  // the one queued signal
};
Slot gSlots[kSlots];
std::atomic<int> gInHandler{0};

// An atomic built on a hidden lock could deadlock when the signal interrupts the thread that holds
// that lock.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int sig) {
    // The write below may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    // Raised before any descriptor is loaded, so that the destructor either sees this handler
    // running or has already hidden its descriptor from it.
    gInHandler.fetch_add(1);
    for (auto& s : gSlots) {
        const int fd = s.writeFd.load();
        if (fd < 0) continue;
        int expected = 0;
        // Only the signal that finds 0 here is kept and writes a byte. If SIGINT follows SIGTERM,
        // the exchange fails and Wait still reports SIGTERM.
        if (s.pending.compare_exchange_strong(expected, sig)) {
            const char b = kSignalByte;
            [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
        }
    }
    gInHandler.fetch_sub(1);
    errno = savedErrno;
}

// Registration bookkeeping, outside the handler.
struct Registry {
    base::Mutex mu;
    int queues GUARDED_BY(mu) = 0;
    struct sigaction previous[std::size(kStopSignals)] GUARDED_BY(mu);
    std::function<void()> stopHook GUARDED_BY(mu);
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

SignalQueue::SignalQueue() {
    int fds[2];
    // Non-blocking for the handler's sake: a write to a full pipe must not stall the interrupted
    // thread.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw base::Panic("signal queue: pipe2 failed");
    readFd_ = fds[0];
    writeFd_ = fds[1];

    auto& r = registry();
    base::MutexLock lock(r.mu);
    slot_ = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (gSlots[i].writeFd.load() < 0) {
            slot_ = i;
            break;
        }
    }
    if (slot_ < 0) {
        ::close(readFd_);
        ::close(writeFd_);
        throw base::Panic("signal queue: too many queues");
    }
    // Cleared before the descriptor is published. In the opposite order a signal arriving between
    // the two stores would be wiped out.
    gSlots[slot_].pending.store(0);
    gSlots[slot_].writeFd.store(writeFd_);
    // Only the first queue installs the handler. A later one would save onStopSignal itself as the
    // previous action, and the original could not be restored.
    if (r.queues++ == 0) {
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &r.previous[i]);
    }
}

SignalQueue::~SignalQueue() {
    auto& r = registry();
    base::MutexLock lock(r.mu);
    if (--r.queues == 0) {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &r.previous[i], nullptr);
    }
    gSlots[slot_].writeFd.store(-1);
    // A handler that loaded the fd before it was cleared may still write to it.
    while (gInHandler.load() != 0) sched_yield();
    ::close(readFd_);
    ::close(writeFd_);
}

int SignalQueue::Wait(const base::Context& ctx) {
    const int wfd = writeFd_;
    // The end of the context goes through the same pipe as a signal, so the first byte read
    // settles which of them came first.
    auto onDone = ctx.OnDone([wfd] {
        const char b = kDoneByte;
        [[maybe_unused]] ssize_t n = ::write(wfd, &b, 1);
    });
    for (;;) {
        char b;
        const ssize_t n = ::read(readFd_, &b, 1);
        if (n == 1) return b == kSignalByte ? gSlots[slot_].pending.load() : 0;
        // EAGAIN means the pipe is still empty and EINTR that the read was interrupted; both lead
        // to poll and another try. Any other error is reported like an ended context.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
        pollfd p{readFd_, POLLIN, 0};
        ::poll(&p, 1, -1);
    }
}

std::string_view SignalName(int sig) {
    switch (sig) {
        case SIGABRT:
            return "aborted";
        case SIGHUP:
            return "hangup";
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        case SIGQUIT:
            return "quit";
        default:
            return "signal";
    }
}

void signalHandler(const base::Context& ctx, const base::CancelFunc& cancel, SignalQueue& queue) {
    const int sig = queue.Wait(ctx);
    if (sig == 0) return;
    auto logger = log::Instance();
    logger.Info("stop execution", {log::String("signal", std::string(SignalName(sig)))});
    std::function<void()> hook;
    {
        // The hook is copied out and called without the mutex, so it may itself use functions that
        // lock the registry.
        base::MutexLock lock(registry().mu);
        hook = registry().stopHook;
    }
    if (hook) hook();
    logger.Sync();
    cancel();
}

void StartSignalTask(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<base::WaitGroup> wg) {
    // Counted on the caller's thread, so a Wait that follows cannot slip past before the new
    // thread has begun.
    wg->Add(1);
    auto queue = std::make_unique<SignalQueue>();
    std::thread([ctx = std::move(ctx), cancel = std::move(cancel), wg = std::move(wg),
                 queue = std::move(queue)]() mutable {
        signalHandler(ctx, cancel, *queue);
        // Released by hand because the captures would otherwise live until after Done, and a
        // waiter could go on while the queue was still registered.
        queue.reset();
        wg->Done();
    }).detach();
}

void SetSignalStopHook(std::function<void()> hook) {
    base::MutexLock lock(registry().mu);
    registry().stopHook = std::move(hook);
}

void removeSocketFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return;
    int err = errno;
    // Like a plain remove: a directory goes too, and its error is the one that tells.
    if (::rmdir(path.c_str()) == 0) return;
    // ENOTDIR only says that the path is no directory, so unlink's error stands. For a directory
    // with entries rmdir fails with ENOTEMPTY, and that is logged.
    if (errno != ENOTDIR) err = errno;
    if (err == ENOENT) return;
    log::Instance().Error("error removing UDS", {log::Err(base::PathError("remove", path, err))});
}

void RemoveSocketOnSignal(std::string path) {
    SetSignalStopHook([path = std::move(path)] {
        // The socket of another running service stays (this one never listened there, or lost the path to it).
        if (auto server = apiserver::UnixSocketServer(path);
            server && *server && **server > 0 && **server != ::getpid()) {
            log::Instance().Warn("socket file belongs to another running server, left in place",
                                 {log::String("path", path), log::Int("pid", **server)});
            return;
        }
        // Reached when the lookup fails, finds no server, gives no positive pid or gives this
        // process's own; only a known foreign pid keeps the file.
        removeSocketFile(path);
    });
}

void IgnoreSIGPIPE() {
    // An ignored signal stays ignored across exec, so programs started from here inherit this
    // unless it is reset.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace sv::cmd
