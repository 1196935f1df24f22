/*
 * Holds the root context, its cancel function and the wait group behind one mutex, next to an
 * atomic failure flag. The getters return copies, so a caller keeps the context it fetched even
 * after StartRootContext installs a new one.
 */
#include "cmd/process.h"

#include <atomic>
#include <utility>

#include "base/thread_annotations.h"
#include "cmd/signals.h"

namespace sv::cmd {

namespace {

// The main thread starts the root context; every thread reads it.
struct ProcessState {
    base::Mutex mu;
    base::Context root GUARDED_BY(mu) = base::Context::Background();
    // Does nothing, so that RootCancel gives a callable function before the first
    // StartRootContext.
    base::CancelFunc cancel GUARDED_BY(mu) = [] {};
    std::shared_ptr<base::WaitGroup> wg GUARDED_BY(mu) = std::make_shared<base::WaitGroup>();
};

// Never destroyed: tasks still running at exit read it.
ProcessState& state() {
    static auto* s = new ProcessState;
    return *s;
}

std::atomic<bool> runFailed{false};

}  // namespace

base::Context RootContext() {
    base::MutexLock lock(state().mu);
    return state().root;
}

base::CancelFunc RootCancel() {
    base::MutexLock lock(state().mu);
    return state().cancel;
}

std::shared_ptr<base::WaitGroup> ProcessWaitGroup() {
    base::MutexLock lock(state().mu);
    return state().wg;
}

void MarkRunFailed() { runFailed.store(true); }
bool RunFailed() { return runFailed.load(); }

void StartRootContext() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto wg = std::make_shared<base::WaitGroup>();
    {
        // All three are replaced under one lock, so no getter reads a half-assigned member.
        base::MutexLock lock(state().mu);
        state().root = ctx;
        state().cancel = cancel;
        state().wg = wg;
    }
    // Runs after the lock is released; the state holds its own copies by now, so the locals can be
    // moved.
    StartSignalTask(std::move(ctx), std::move(cancel), std::move(wg));
}

}  // namespace sv::cmd
