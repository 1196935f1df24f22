#pragma once
// The checkpoints of a WAL file, on a connection and a thread of their own. SQLite's own automatic checkpoint runs
// inside the commit that brings the WAL to 1000 pages, and waits there for its two fsyncs while every other request
// waits for that connection. Here the pool's connections only signal; the same PASSIVE checkpoint at the same WAL
// size, with the same synchronous level, runs beside them. Internal to db.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "db/conn_options.h"

struct sqlite3;

namespace sv::db::internal {

class Checkpointer {
public:
    // nullptr when the checkpoint connection cannot be opened: the pool's connections keep SQLite's own.
    static std::shared_ptr<Checkpointer> Start(const ConnOptions& o);
    ~Checkpointer();

    // On every pool connection: a commit that leaves the WAL at 1000 pages or more asks for a checkpoint.
    void Watch(sqlite3* h);

    // Ends the thread once a running checkpoint is done and closes its connection, so that the pool's last
    // connection is still the one whose close checkpoints and removes the WAL. Later signals do nothing.
    void Stop();

private:
    static constexpr int kPages = 1000;  // SQLite's default automatic checkpoint size

    Checkpointer() = default;

    static int onCommit(void* self, sqlite3* h, const char* name, int pages);
    void run();

    sqlite3* h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sv::db::internal
