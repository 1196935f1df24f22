#pragma once
// The signal task: a stop signal ends the root context.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/waitgroup.h"

namespace sv::cmd {

// Stop signals (SIGABRT, SIGHUP, SIGINT, SIGTERM, SIGQUIT) delivered into a queue with room for one; a signal that
// arrives while one waits is dropped. Delivery starts on construction; on destruction it stops, and once no queue is
// left the signals get their previous action back (the default one, so a second signal ends the process).
class SignalQueue {
public:
    SignalQueue();
    ~SignalQueue();
    SignalQueue(const SignalQueue&) = delete;
    SignalQueue& operator=(const SignalQueue&) = delete;

    // Blocks until a signal arrives (its number) or ctx ends (0), whichever comes first.
    int Wait(const base::Context& ctx);

private:
    int slot_;
    int readFd_;
    int writeFd_;
};

// "aborted", "hangup", "interrupt", "terminated", "quit".
std::string_view SignalName(int sig);

// The task's body: on a signal logs "stop execution" with "signal", runs the stop hook, flushes the process logger
// and cancels; when ctx ends first it does nothing.
void signalHandler(const base::Context& ctx, const base::CancelFunc& cancel, SignalQueue& queue);

// Adds one to wg, registers a queue (before returning, so no signal is missed) and runs signalHandler on its own
// thread; the thread releases the queue and leaves wg when it ends.
void StartSignalTask(base::Context ctx, base::CancelFunc cancel, std::shared_ptr<base::WaitGroup> wg);

// Work done on a stop signal before the cancel (for `run`: removing the API socket file). Empty clears it.
void SetSignalStopHook(std::function<void()> hook);

// The stop hook of `run`: removes the API socket file at path. A missing file is no error; another failure is
// logged at error level as "error removing UDS" with the field "error", and the stop goes on. A socket that another
// process serves is left in place, with a warning.
void RemoveSocketOnSignal(std::string path);
// The removal itself.
void removeSocketFile(const std::string& path);

// A write to a closed pipe or socket must fail with EPIPE, not end the process.
void IgnoreSIGPIPE();

}  // namespace sv::cmd
