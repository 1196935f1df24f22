#pragma once
// A first-in-first-out queue with a fixed capacity between tasks. Closing it refuses new items; the items still
// in it can be taken out, and once it is empty a taker learns that it is closed. Any thread may call any member;
// `mu_` guards the items and the closed flag.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace sv::base {

// "queue is closed"
const Error& ErrQueueClosed();

template <typename T>
class BoundedQueue {
public:
    // A capacity of 0 is raised to 1.
    explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room. Fails with ErrQueueClosed() when the queue is (or gets) closed, or with the context's
    // error when it ends first; the item is not queued then.
    [[nodiscard]] Status Push(const Context& ctx, T item) {
        DoneCallback wake = ctx.OnDone([this] { notifyAll(); });  // outlives the lock below
        MutexLock lock(mu_);
        lock.Wait(room_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_ || ctx.Done(); });
        if (closed_) return Fail(ErrQueueClosed());
        if (items_.size() >= capacity_) return Fail(*ctx.Err());
        items_.push_back(std::move(item));
        lock.Unlock();
        ready_.notify_one();
        return Ok();
    }

    // Queues without waiting; false when the queue is full or closed.
    [[nodiscard]] bool TryPush(T item) {
        {
            MutexLock lock(mu_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest item, waiting while the queue is empty and open. Fails with ErrQueueClosed() once the queue is
    // closed and empty, or with the context's error when it ends first.
    [[nodiscard]] Result<T> Pop(const Context& ctx) {
        DoneCallback wake = ctx.OnDone([this] { notifyAll(); });
        MutexLock lock(mu_);
        lock.Wait(ready_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty() || ctx.Done(); });
        if (!items_.empty()) {
            T item = takeFront();
            lock.Unlock();
            room_.notify_one();
            return item;
        }
        if (closed_) return Fail(ErrQueueClosed());
        return Fail(*ctx.Err());
    }
    [[nodiscard]] Result<T> Pop() { return Pop(Context::Background()); }

    // The oldest item if there is one.
    [[nodiscard]] std::optional<T> TryPop() {
        MutexLock lock(mu_);
        if (items_.empty()) return std::nullopt;
        T item = takeFront();
        lock.Unlock();
        room_.notify_one();
        return item;
    }

    // Discards up to n of the oldest items without waiting; returns how many went.
    size_t DropOldest(size_t n) {
        size_t dropped = 0;
        {
            MutexLock lock(mu_);
            while (dropped < n && !items_.empty()) {
                items_.pop_front();
                ++dropped;
            }
        }
        if (dropped > 0) room_.notify_all();
        return dropped;
    }

    // Idempotent. Wakes every waiting pusher (which fails) and every waiting taker (which drains, then fails).
    void Close() {
        {
            MutexLock lock(mu_);
            closed_ = true;
        }
        notifyAll();
    }

    bool Closed() const {
        MutexLock lock(mu_);
        return closed_;
    }
    size_t Size() const {
        MutexLock lock(mu_);
        return items_.size();
    }
    size_t Capacity() const { return capacity_; }

private:
    T takeFront() REQUIRES(mu_) {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    void notifyAll() {
        // Taking the lock orders the wake-up after a waiter's predicate check.
        { MutexLock lock(mu_); }
        ready_.notify_all();
        room_.notify_all();
    }

    const size_t capacity_;
    mutable Mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<T> items_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace sv::base
