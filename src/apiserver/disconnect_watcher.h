#pragma once
// Learns when the client of a connection goes away while its request is served: one epoll thread for the process
// waits for the peer's hang-up (EPOLLRDHUP) on the watched sockets. Bytes the client sends meanwhile (a pipelined
// request) never count. The connection threads call Watch and Unwatch; the watcher's own thread runs the callbacks.
// `mu_` guards the token counter, the callbacks and the one that runs.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace sv::apiserver {

class DisconnectWatcher {
public:
    // The process's watcher, started on first use and never stopped.
    static DisconnectWatcher& Instance();

    // Calls onGone at most once, on the watcher's thread, when the peer of fd hangs up before Unwatch. The fd must
    // stay open until Unwatch returns. Returns a token for Unwatch; 0 when the socket cannot be watched.
    uint64_t Watch(int fd, std::function<void()> onGone);
    // After it returns onGone is not called any more (a call under way has ended).
    void Unwatch(uint64_t token, int fd);

private:
    DisconnectWatcher();
    void run();

    int epfd_ = -1;  // set before the thread starts
    base::Mutex mu_;
    std::condition_variable idle_;
    uint64_t next_ GUARDED_BY(mu_) = 0;
    uint64_t running_ GUARDED_BY(mu_) = 0;  // token whose callback runs now, 0 for none
    std::unordered_map<uint64_t, std::function<void()>> watched_ GUARDED_BY(mu_);
};

}  // namespace sv::apiserver
