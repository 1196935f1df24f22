#include "cmd/process.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "cmd/signals.h"

namespace sv::cmd {

namespace {

struct ProcessState {
    std::mutex mu;
    base::Context root = base::Context::Background();
    base::CancelFunc cancel = [] {};
    std::shared_ptr<base::WaitGroup> wg = std::make_shared<base::WaitGroup>();
};

// Never destroyed: tasks still running at exit read it.
ProcessState& state() {
    static auto* s = new ProcessState;
    return *s;
}

std::atomic<bool> runFailed{false};

}  // namespace

base::Context RootContext() {
    std::lock_guard lock(state().mu);
    return state().root;
}

base::CancelFunc RootCancel() {
    std::lock_guard lock(state().mu);
    return state().cancel;
}

std::shared_ptr<base::WaitGroup> ProcessWaitGroup() {
    std::lock_guard lock(state().mu);
    return state().wg;
}

void MarkRunFailed() { runFailed.store(true); }
bool RunFailed() { return runFailed.load(); }

void StartRootContext() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto wg = std::make_shared<base::WaitGroup>();
    {
        std::lock_guard lock(state().mu);
        state().root = ctx;
        state().cancel = cancel;
        state().wg = wg;
    }
    StartSignalTask(std::move(ctx), std::move(cancel), std::move(wg));
}

}  // namespace sv::cmd
