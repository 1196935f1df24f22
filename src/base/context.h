#pragma once
// Cancellation with an optional deadline, parent to child, as every long-running piece watches it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace sv::base {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context;

// Keeps one OnDone registration alive; unregisters when destroyed (after a running callback returns).
class DoneCallback {
public:
    DoneCallback();
    DoneCallback(DoneCallback&&) noexcept;
    DoneCallback& operator=(DoneCallback&&) noexcept;
    DoneCallback(const DoneCallback&) = delete;
    DoneCallback& operator=(const DoneCallback&) = delete;
    ~DoneCallback();

private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Context {
public:
    // The context that never ends (as is a default-constructed one).
    Context();
    static Context Background();

    bool Done() const;
    // ErrCanceled() or ErrDeadlineExceeded() once ended, nullopt while open.
    std::optional<Error> Err() const;
    std::optional<Clock::time_point> Deadline() const;

    // Blocks until the context ends or `d` passes; true when it ended.
    bool WaitFor(Clock::duration d) const;
    void Wait() const;

    // Runs fn once when the context ends (at once, on this thread, if it has already ended).
    // Used to interrupt SQLite, libcurl and child processes.
    [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

    struct State;

private:
    friend std::pair<Context, CancelFunc> WithCancel(const Context&);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// The child ends when cancel is called or the parent ends; cancel may be called any number of times.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Stop-aware sleep: false when the context ended first.
bool Sleep(const Context& ctx, Clock::duration d);

}  // namespace sv::base
