#include "base/writeback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sv::base {
namespace {

// The write end of a pipe goes to the starter; the read end tells whether the starter has closed it.
struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        reader = UniqueFd(fds[0]);
        writer = UniqueFd(fds[1]);
    }
    bool writerClosed() const {
        char c;
        return ::read(reader.get(), &c, 1) == 0;  // EOF: no write end left; EAGAIN: still open
    }
    UniqueFd reader, writer;
};

// A start that records each descriptor and, while held, waits inside the call as a slow disk's queue does.
class Starts {
public:
    WritebackStarter::Start fn() {
        return [this](int fd) {
            std::unique_lock lock(mu_);
            started_.push_back(fd);
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
        };
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    void waitFor(size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_.size() >= n; });
    }
    std::vector<int> started() {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> started_;
    bool held_ = false;
};

// Limits under which nothing starts by waiting: only the bytes or the count of a batch start it.
WritebackLimits NoWaiting(size_t capacity, int64_t batchBytes) {
    return {.capacity = capacity, .batchBytes = batchBytes, .maxWait = std::chrono::hours(1)};
}

TEST(WritebackStarter, ABatchStartsOnceItHoldsItsBytesInOrderThenItsFilesAreClosed) {
    std::atomic<int> handedSoFar{0};
    std::vector<int> seenAtStart;
    Starts starts;
    auto record = starts.fn();
    std::vector<Pipe> pipes(4);
    std::vector<int> handed;
    {
        WritebackStarter w(Context::Background(), NoWaiting(8, 1000), [&](int fd) {
            seenAtStart.push_back(handedSoFar.load());
            record(fd);
        });
        for (int64_t bytes : {100, 300, 500, 100}) {  // the fourth reaches 1000
            handed.push_back(pipes[handed.size()].writer.get());
            ++handedSoFar;
            EXPECT_TRUE(w.Hand(std::move(pipes[handed.size() - 1].writer), bytes));
        }
        starts.waitFor(pipes.size());
    }
    EXPECT_EQ(starts.started(), handed);
    EXPECT_EQ(seenAtStart, std::vector<int>(4, 4));  // none started before the batch was full
    for (auto& p : pipes) EXPECT_TRUE(p.writerClosed());
}

TEST(WritebackStarter, AFileAloneStartsAfterTheLongestWait) {
    Starts starts;
    Pipe pipe;
    WritebackStarter w(Context::Background(),
                       {.capacity = 8, .batchBytes = 1 << 30, .maxWait = std::chrono::milliseconds(1)}, starts.fn());
    ASSERT_TRUE(w.Hand(std::move(pipe.writer), 10));
    starts.waitFor(1);
}

TEST(WritebackStarter, FullQueueClosesTheFileAtOnceWithoutWaiting) {
    Starts starts;
    starts.hold();
    std::vector<Pipe> pipes(4);
    WritebackStarter w(Context::Background(), NoWaiting(2, 1000), starts.fn());
    ASSERT_TRUE(w.Hand(std::move(pipes[0].writer), 1000));
    starts.waitFor(1);  // the thread is inside the first start, nothing waits
    EXPECT_TRUE(w.Hand(std::move(pipes[1].writer), 0));
    EXPECT_TRUE(w.Hand(std::move(pipes[2].writer), 0));
    EXPECT_FALSE(w.Hand(std::move(pipes[3].writer), 0));
    EXPECT_TRUE(pipes[3].writerClosed());
    EXPECT_FALSE(pipes[1].writerClosed());
    starts.release();
    starts.waitFor(3);  // two waiting files are a full batch by count
}

TEST(WritebackStarter, EndedContextStopsTheThreadAndClosesWhatWaits) {
    Starts starts;
    starts.hold();
    std::vector<Pipe> pipes(3);
    const int first = pipes[0].writer.get();
    auto [ctx, cancel] = WithCancel(Context::Background());
    {
        WritebackStarter w(ctx, NoWaiting(4, 1000), starts.fn());
        ASSERT_TRUE(w.Hand(std::move(pipes[0].writer), 1000));
        starts.waitFor(1);
        ASSERT_TRUE(w.Hand(std::move(pipes[1].writer), 1000));
        cancel();
        EXPECT_FALSE(w.Hand(std::move(pipes[2].writer), 1000));
        EXPECT_TRUE(pipes[2].writerClosed());
        starts.release();
    }                                                      // joined here
    EXPECT_EQ(starts.started(), std::vector<int>{first});  // the waiting file was never started
    for (auto& p : pipes) EXPECT_TRUE(p.writerClosed());
}

TEST(WritebackStarter, AStopWakesAnIdleThread) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Pipe pipe;
    {
        WritebackStarter w(ctx, NoWaiting(4, 1000), [](int) {});
        ASSERT_TRUE(w.Hand(std::move(pipe.writer), 1));  // waits for a batch that never fills
        cancel();
    }  // joins: the thread left its wait
    EXPECT_TRUE(pipe.writerClosed());
}

TEST(WritebackStarter, RealStartLeavesTheFileIntact) {
    char path[] = "/tmp/sv-writeback-XXXXXX";
    UniqueFd fd(::mkstemp(path));
    ASSERT_TRUE(fd);
    ::unlink(path);
    const std::string text(100000, 'x');
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    UniqueFd reader(::dup(fd.get()));
    {
        WritebackStarter w(Context::Background(), NoWaiting(1, 1), StartFileWriteback);
        ASSERT_TRUE(w.Hand(std::move(fd), static_cast<int64_t>(text.size())));
    }
    std::string back(text.size(), '\0');
    EXPECT_EQ(::pread(reader.get(), back.data(), back.size(), 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace sv::base
