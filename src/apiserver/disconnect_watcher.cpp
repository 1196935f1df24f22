/*
 * Ties an epoll registration to a stored callback through a token. When a hang-up is reported, the
 * watcher thread takes the callback out of the map, marks its token as running and calls it
 * without the lock. Unwatch removes a callback not yet taken and waits for one under way.
 */
#include "apiserver/disconnect_watcher.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/thread_annotations.h"
#include "log/log.h"

namespace sv::apiserver {

DisconnectWatcher& DisconnectWatcher::Instance() {
    static DisconnectWatcher* w = [] {
        auto* self = new DisconnectWatcher;  // never destroyed: its thread runs to the end of the process
        std::thread([self] { self->run(); }).detach();
        return self;
    }();
    return *w;
}

DisconnectWatcher::DisconnectWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) log::Instance().Error("failed to create the disconnect watcher", {log::Int("errno", errno)});
}

uint64_t DisconnectWatcher::Watch(int fd, std::function<void()> onGone) {
    if (epfd_ < 0) return 0;
    uint64_t token;
    {
        // The callback is stored before the socket is registered: the event may fire at once, and
        // run drops a token it cannot find.
        base::MutexLock lock(mu_);
        // Counting starts at 1, which leaves 0 to mean "not watched" and "nothing runs".
        token = ++next_;
        watched_.emplace(token, std::move(onGone));
    }
    epoll_event ev{};
    // A hang-up is a lasting condition; without EPOLLONESHOT epoll_wait would report it over and
    // over until Unwatch.
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        base::MutexLock lock(mu_);
        watched_.erase(token);
        return 0;
    }
    return token;
}

void DisconnectWatcher::Unwatch(uint64_t token, int fd) {
    if (token == 0) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    base::MutexLock lock(mu_);
    watched_.erase(token);
    // A callback must not unwatch its own token, or it would wait here for itself.
    lock.Wait(idle_, [&]() REQUIRES(mu_) { return running_ != token; });
}

void DisconnectWatcher::run() {
    if (epfd_ < 0) return;
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epfd_, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::Instance().Error("disconnect watcher stopped", {log::Int("errno", errno)});
            return;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t token = events[i].data.u64;
            std::function<void()> onGone;
            {
                base::MutexLock lock(mu_);
                auto it = watched_.find(token);
                // Unwatch got in after epoll_wait had returned this event.
                if (it == watched_.end()) continue;
                onGone = std::move(it->second);
                watched_.erase(it);
                running_ = token;
            }
            try {
                onGone();
            } catch (...) {
            }
            {
                base::MutexLock lock(mu_);
                running_ = 0;
            }
            idle_.notify_all();
        }
    }
}

}  // namespace sv::apiserver
