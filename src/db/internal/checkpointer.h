#pragma once
// The checkpoints of a WAL file, on a connection and a thread of their own. SQLite's own automatic checkpoint runs
// inside the commit that brings the WAL to 1000 pages, and waits there for its two fsyncs while every other request
// waits for that connection. Here the pool's connections only signal; the same PASSIVE checkpoint at the same WAL
// size, with the same synchronous level, runs beside them. Internal to db.
//
// SQLite starts the WAL again only once a checkpoint has copied all of it, and a checkpoint beside a writer that never
// pauses never does: the file grew by everything written (about a gigabyte in ten seconds of a spam wave) and every
// page lookup and checkpoint walked all of it. So a commit that leaves the WAL at its bound (65536 pages, 256 MiB of
// 4 KiB pages) runs the checkpoint itself, as SQLite's own does: what is left to copy is what was written since the
// last checkpoint beside it, and the next write starts the file again. A bound this high keeps that wait rare; the
// thread, asked more often in the last pages before it, keeps it short.
//
// A WAL file that started again keeps its size: SQLite writes it again from the start and never gives the disk back
// (270-340 MB beside a 17 MB index after a spam wave, until a stop). When the file is larger than kWalKeepBytes and
// a tick of kTick passed without a request (the database is idle) and the thread's checkpoint left at most
// kNearPages frames, the thread truncates the file with a TRUNCATE checkpoint; never under load, where a
// truncation of that size held every commit for about 1 ms a MiB. That mode takes the write lock before it copies: the
// stores wait for those few frames and the truncation, and a writer or a reader in the WAL makes it give up at once
// (the thread's connection has no busy handler), until a later checkpoint.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "db/conn_options.h"

struct sqlite3;

namespace sv::db::internal {

class Checkpointer {
public:
    static constexpr int kBoundPages = 65536;
    static constexpr std::chrono::milliseconds kTick{5000};

    // nullptr when the checkpoint connection cannot be opened: the pool's connections keep SQLite's own.
    static std::shared_ptr<Checkpointer> Start(const ConnOptions& o, int boundPages = kBoundPages,
                                               std::chrono::milliseconds tick = kTick);
    ~Checkpointer();

    // On every pool connection: a commit that leaves the WAL at 1000 pages or more asks for a checkpoint once every
    // 1000 pages written since the last ask, in the last 5000 before the bound once every 128; one that leaves it at
    // the bound or more runs it.
    void Watch(sqlite3* h);

    // Ends the thread once a running checkpoint is done and closes its connection, so that the pool's last
    // connection is still the one whose close checkpoints and removes the WAL. Later signals do nothing.
    void Stop();

    // The checkpoints the thread has run, and the WAL truncations among them.
    uint64_t Runs() const { return runs_.load(std::memory_order_relaxed); }
    uint64_t Truncations() const { return truncations_.load(std::memory_order_relaxed); }

    // For bulk writers between two transactions: when the last commit left the WAL at `pages` or more, asks the
    // thread for a checkpoint and waits until one that began after the call has ended (or `ctx` ends, or Stop).
    // Without a writer beside it that checkpoint copies the whole WAL and the next commit starts it again, so a
    // writer that pauses here never drives the WAL to its bound, where a commit (and everyone waiting for the
    // connection) would wait for the copy. True when it waited.
    bool CatchUp(const base::Context& ctx, int pages);

private:
    static constexpr int kPages = 1000;  // SQLite's default automatic checkpoint size
    static constexpr int kNearBoundPages = 5000;
    static constexpr int kNearPages = 128;

    Checkpointer() = default;

    static int onCommit(void* self, sqlite3* h, const char* name, int pages);
    void run();
    void syncDatabase();
    void giveBackDisk();
    void truncateIfLarge(int log, int copied);
    int64_t walBytes() const;

    int boundPages_ = kBoundPages;
    std::chrono::milliseconds tick_ = kTick;
    std::string walPath_;
    int nearFrom_ = kBoundPages - kNearBoundPages;  // from here on the thread is asked every kNearPages
    sqlite3* h_ = nullptr;
    base::Mutex running_;  // held by the checkpoint that runs: one at a time
    base::Mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    int signalledAt_ = 0;  // the WAL's frames at the last signal; fewer now means the WAL started again
    bool stop_ = false;
    uint64_t begun_ = 0;  // checkpoints the thread has begun and ended, under mu_
    uint64_t ended_ = 0;
    std::condition_variable endedCv_;
    std::atomic<int> walPages_{0};  // the WAL's frames after the last commit of the main database
    std::atomic<uint64_t> runs_{0};
    std::atomic<uint64_t> truncations_{0};
    std::thread thread_;
};

}  // namespace sv::db::internal
