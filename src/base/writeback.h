#pragma once
// Starts the kernel's writeback of files handed to it, on a thread of its own, a batch at a time. Many small files
// left to the kernel's flusher go to the disk in its passes, hundreds of megabytes at once, and every fsync behind
// such a pass (the index's WAL commit) waits for all of it. Started here in batches of about a megabyte, they reach
// the disk beside the commits instead; a batch and not each file, because an fsync that finds new data on the disk
// pays for flushing it, and one client's commits would each pay for the file before. Only a hint: nothing waits for
// it, and nothing is more durable for it.
//
//   base::WritebackStarter writeback(rootCtx, {});
//   writeback.Hand(std::move(fd), size);  // never blocks; the descriptor is closed by the starter
//
// Any thread calls Hand; the starter's own thread runs `run`. `mu_` guards the waiting files and their sum.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace sv::base {

// sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE): queues the writes of the file's dirty pages, waits for none.
void StartFileWriteback(int fd);

struct WritebackLimits {
    size_t capacity = 256;                    // files waiting; more are closed without a start
    int64_t batchBytes = int64_t{1} << 20;    // a batch starts once its files hold this much
    std::chrono::milliseconds maxWait{1000};  // or once its first file has waited this long
};

class WritebackStarter {
public:
    using Start = std::function<void(int fd)>;

    // The thread ends when `ctx` ends or the starter goes.
    WritebackStarter(const Context& ctx, WritebackLimits limits, Start start = StartFileWriteback);
    // Stops and joins the thread; files still waiting are closed without their start.
    ~WritebackStarter();
    WritebackStarter(const WritebackStarter&) = delete;
    WritebackStarter& operator=(const WritebackStarter&) = delete;

    // Takes the descriptor of a file of `bytes` and returns at once. False when `capacity` files wait already or
    // the starter stopped: the file is closed then without a start, as it would be without the starter.
    bool Hand(UniqueFd fd, int64_t bytes);

private:
    void run(std::stop_token stop);
    bool batchDue() const REQUIRES(mu_) {
        return waitingBytes_ >= limits_.batchBytes || waiting_.size() >= limits_.capacity;
    }

    const WritebackLimits limits_;
    Start start_;
    Mutex mu_;
    std::condition_variable_any cv_;
    std::deque<UniqueFd> waiting_ GUARDED_BY(mu_);
    int64_t waitingBytes_ GUARDED_BY(mu_) = 0;
    Clock::time_point firstAt_ GUARDED_BY(mu_);  // when the first of `waiting_` came
    std::jthread thread_;
    DoneCallback onDone_;
};

}  // namespace sv::base
