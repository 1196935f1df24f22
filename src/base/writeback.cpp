#include "base/writeback.h"

#include <fcntl.h>

#include <utility>

namespace sv::base {

void StartFileWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

WritebackStarter::WritebackStarter(const Context& ctx, WritebackLimits limits, Start start)
    : limits_(limits), start_(std::move(start)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    onDone_ = ctx.OnDone([this] { thread_.request_stop(); });
}

WritebackStarter::~WritebackStarter() {
    onDone_ = DoneCallback();
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

bool WritebackStarter::Hand(UniqueFd fd, int64_t bytes) {
    bool wake = false;
    {
        MutexLock lock(mu_);
        if (thread_.get_stop_token().stop_requested() || waiting_.size() >= limits_.capacity) return false;
        const bool first = waiting_.empty();
        if (first) firstAt_ = Clock::now();
        const bool due = batchDue();
        waiting_.push_back(std::move(fd));
        waitingBytes_ += bytes;
        // The thread needs a wake only to time a new batch or to start a full one.
        wake = first || (!due && batchDue());
    }
    if (wake) cv_.notify_one();
    return true;
}

void WritebackStarter::run(std::stop_token stop) {
    MutexLock lock(mu_);
    while (lock.Wait(cv_, stop, [&]() REQUIRES(mu_) { return !waiting_.empty(); })) {
        lock.WaitUntil(cv_, stop, firstAt_ + limits_.maxWait, [&]() REQUIRES(mu_) { return batchDue(); });
        if (stop.stop_requested()) break;
        std::deque<UniqueFd> batch;
        batch.swap(waiting_);
        waitingBytes_ = 0;
        lock.Unlock();
        for (const UniqueFd& fd : batch) {
            // A stop leaves the rest unstarted: each start may wait for room in the disk's queue.
            if (stop.stop_requested()) break;
            start_(fd.get());
        }
        batch.clear();  // closed outside the lock
        lock.Lock();
    }
    waiting_.clear();
}

}  // namespace sv::base
