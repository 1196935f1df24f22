#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace sv::base {

namespace {

// One registered OnDone function. It runs at most once, and never after its registration is gone: the thread
// that ends the context runs it, the thread that drops the registration waits for a run in progress.
struct Entry {
    enum class Phase { Pending, Running, Finished, Removed };
    explicit Entry(std::function<void()> f) : fn(std::move(f)) {}
    Mutex mu;
    std::function<void()> fn GUARDED_BY(mu);
    std::condition_variable finished;
    Phase phase GUARDED_BY(mu) = Phase::Pending;
    std::thread::id runner GUARDED_BY(mu);
};

void runEntry(const std::shared_ptr<Entry>& e) {
    std::function<void()> fn;
    {
        MutexLock lock(e->mu);
        if (e->phase != Entry::Phase::Pending) return;
        e->phase = Entry::Phase::Running;
        e->runner = std::this_thread::get_id();
        fn = std::move(e->fn);
    }
    try {
        fn();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "context: OnDone callback threw: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "context: OnDone callback threw\n");
    }
    fn = nullptr;  // captures die before a waiting unregister returns
    {
        MutexLock lock(e->mu);
        e->phase = Entry::Phase::Finished;
    }
    e->finished.notify_all();
}

}  // namespace

// Any thread may end a context, wait for it or register with it. `mu` guards the error, the parent, the
// registrations and the timer entry; `done` is read without it, `deadline` and `never` are set before the state is
// shared and never change.
struct Context::State {
    Mutex mu;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::optional<Error> err GUARDED_BY(mu);
    std::optional<Clock::time_point> deadline;
    bool never = false;  // Background
    // Keeps the parent (and so its deadline timer) alive while a child lives.
    std::shared_ptr<State> parent GUARDED_BY(mu);
    std::optional<DoneCallback> parentReg GUARDED_BY(mu);
    uint64_t timerId GUARDED_BY(mu) = 0;
    uint64_t nextId GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<Entry>> callbacks GUARDED_BY(mu);

    // A context dropped before its deadline leaves no timer entry behind.
    ~State();
};

using State = Context::State;

struct DoneCallback::Impl {
    std::weak_ptr<State> state;
    uint64_t id = 0;
    std::shared_ptr<Entry> entry;
};

namespace {

void cancelState(const std::shared_ptr<State>& s, const Error& err);

// Fires deadlines from one thread for the whole process. Never destroyed: static destructors must not meet a
// running thread. Any thread adds and removes; `mu_` guards the queue and the start of the thread.
class DeadlineTimer {
public:
    static DeadlineTimer& Get() {
        static DeadlineTimer* t = new DeadlineTimer;
        return *t;
    }

    uint64_t Add(Clock::time_point when, std::weak_ptr<State> s) {
        MutexLock lock(mu_);
        uint64_t id = ++nextId_;
        bool first = queue_.empty() || when < queue_.begin()->first.first;
        queue_.emplace(Key{when, id}, std::move(s));
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        } else if (first) {
            cv_.notify_one();
        }
        return id;
    }

    void Remove(Clock::time_point when, uint64_t id) {
        MutexLock lock(mu_);
        queue_.erase(Key{when, id});
    }

private:
    using Key = std::pair<Clock::time_point, uint64_t>;

    void run() {
        MutexLock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                lock.Wait(cv_);
                continue;
            }
            auto now = Clock::now();
            if (Clock::time_point first = queue_.begin()->first.first; first > now) {
                lock.WaitUntil(cv_, first);  // a copy: the entry may go while we wait
                continue;
            }
            std::vector<std::weak_ptr<State>> due;
            while (!queue_.empty() && queue_.begin()->first.first <= now) {
                due.push_back(std::move(queue_.begin()->second));
                queue_.erase(queue_.begin());
            }
            lock.Unlock();
            for (auto& w : due) {
                if (auto s = w.lock()) cancelState(s, ErrDeadlineExceeded());
            }
            lock.Lock();
        }
    }

    Mutex mu_;
    std::condition_variable cv_;
    std::map<Key, std::weak_ptr<State>> queue_ GUARDED_BY(mu_);
    uint64_t nextId_ GUARDED_BY(mu_) = 0;
    bool started_ GUARDED_BY(mu_) = false;
};

void cancelState(const std::shared_ptr<State>& s, const Error& err) {
    std::map<uint64_t, std::shared_ptr<Entry>> callbacks;
    std::optional<DoneCallback> parentReg;
    std::shared_ptr<State> parent;
    uint64_t timerId = 0;
    {
        MutexLock lock(s->mu);
        if (s->never || s->err) return;
        s->err = err;
        s->done.store(true, std::memory_order_release);
        callbacks.swap(s->callbacks);
        parentReg = std::move(s->parentReg);
        s->parentReg.reset();
        parent = std::move(s->parent);
        timerId = s->timerId;
        s->timerId = 0;
    }
    s->cv.notify_all();
    if (timerId != 0) DeadlineTimer::Get().Remove(*s->deadline, timerId);
    for (auto& [id, e] : callbacks) runEntry(e);
    // Leaves the parent's registry (a no-op when the parent's end is what cancels us).
    parentReg.reset();
}

}  // namespace

Context::State::~State() {
    if (timerId != 0) DeadlineTimer::Get().Remove(*deadline, timerId);
}

namespace {

std::shared_ptr<State> backgroundState() {
    static std::shared_ptr<State>* s = [] {
        auto* p = new std::shared_ptr<State>(std::make_shared<State>());
        (*p)->never = true;
        return p;
    }();
    return *s;
}

// A new child of parent, already registered with it.
std::shared_ptr<State> newChild(const Context& parentCtx, const std::shared_ptr<State>& parent,
                                std::optional<Clock::time_point> deadline) {
    auto child = std::make_shared<State>();
    child->deadline = deadline;
    if (parent->never) return child;
    std::weak_ptr<State> weak = child;
    std::weak_ptr<State> weakParent = parent;
    DoneCallback reg = parentCtx.OnDone([weak, weakParent] {
        auto c = weak.lock();
        auto p = weakParent.lock();
        if (!c || !p) return;
        std::optional<Error> perr;
        {
            MutexLock lock(p->mu);
            perr = p->err;
        }
        if (perr) cancelState(c, *perr);
    });
    MutexLock lock(child->mu);
    if (!child->err) {
        child->parent = parent;  // the caller keeps it alive until here
        child->parentReg.emplace(std::move(reg));
    } else {
        lock.Unlock();  // ended at once: the registration is spent, and dies outside the lock
    }
    return child;
}

CancelFunc cancelFunc(const std::shared_ptr<State>& s) {
    return [s] { cancelState(s, ErrCanceled()); };
}

}  // namespace

DoneCallback::DoneCallback() = default;
DoneCallback::DoneCallback(DoneCallback&&) noexcept = default;
DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
    if (this != &other) {
        DoneCallback old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

DoneCallback::~DoneCallback() {
    if (!impl_) return;
    if (auto s = impl_->state.lock()) {
        MutexLock lock(s->mu);
        s->callbacks.erase(impl_->id);
    }
    auto& e = impl_->entry;
    MutexLock lock(e->mu);
    switch (e->phase) {
        case Entry::Phase::Pending:
            e->phase = Entry::Phase::Removed;
            {
                auto fn = std::move(e->fn);
                lock.Unlock();  // captures die outside the lock
            }
            return;
        case Entry::Phase::Running:
            // From inside the callback itself there is nothing to wait for.
            if (e->runner == std::this_thread::get_id()) return;
            lock.Wait(e->finished, [&]() REQUIRES(e->mu) { return e->phase == Entry::Phase::Finished; });
            return;
        default:
            return;
    }
}

Context::Context() : state_(backgroundState()) {}

Context Context::Background() { return Context(backgroundState()); }

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
    if (!Done()) return std::nullopt;
    MutexLock lock(state_->mu);
    return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
    MutexLock lock(state_->mu);
    return lock.WaitFor(state_->cv, d, [&]() REQUIRES(state_->mu) { return state_->err.has_value(); });
}

void Context::Wait() const {
    MutexLock lock(state_->mu);
    lock.Wait(state_->cv, [&]() REQUIRES(state_->mu) { return state_->err.has_value(); });
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
    DoneCallback reg;
    if (state_->never || !fn) return reg;
    auto entry = std::make_shared<Entry>(std::move(fn));
    bool ended = false;
    {
        MutexLock lock(state_->mu);
        if (state_->err) {
            ended = true;
        } else {
            uint64_t id = ++state_->nextId;
            state_->callbacks.emplace(id, entry);
            reg.impl_ = std::make_unique<DoneCallback::Impl>(DoneCallback::Impl{state_, id, entry});
        }
    }
    if (ended) runEntry(entry);
    return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto child = newChild(parent, parent.state_, parent.state_->deadline);
    return {Context(child), cancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
    auto pd = parent.state_->deadline;
    if (pd && *pd <= deadline) return WithCancel(parent);  // the parent's deadline comes first
    auto child = newChild(parent, parent.state_, deadline);
    if (deadline <= Clock::now()) {
        cancelState(child, ErrDeadlineExceeded());
    } else {
        MutexLock lock(child->mu);
        if (!child->err) child->timerId = DeadlineTimer::Get().Add(deadline, child);
    }
    return {Context(child), cancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
}

bool Sleep(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace sv::base
