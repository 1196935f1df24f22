#include "base/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace sv::base {

namespace {

struct Hooks {
    Mutex mu;
    std::vector<std::function<void()>> list GUARDED_BY(mu);
};

// Never destroyed: Exit may run while static destructors of another thread's exit are under way.
Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exitingThread{};

}  // namespace

void AtExit(std::function<void()> hook) {
    if (!hook) return;
    MutexLock lock(hooks().mu);
    hooks().list.push_back(std::move(hook));
}

void Exit(int code) {
    if (exiting.exchange(true)) {
        // Exit from inside a hook ends at once; a second thread waits for the first one's _exit.
        if (exitingThread.load() == std::this_thread::get_id()) {
            std::fflush(nullptr);
            _exit(code);
        }
        for (;;) pause();
    }
    exitingThread.store(std::this_thread::get_id());
    std::vector<std::function<void()>> list;
    {
        MutexLock lock(hooks().mu);
        list = hooks().list;
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        try {
            (*it)();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exit hook failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "exit hook failed\n");
        }
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace sv::base
