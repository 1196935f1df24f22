#pragma once
// Process-wide start-up state: the root context, its cancel function and the process wait group.
#include <memory>

#include "base/context.h"
#include "base/waitgroup.h"

namespace sv::cmd {

// The context every long-running task watches; it ends on a stop signal or by a cause the command adds.
base::Context RootContext();
// Ends the root context; safe to call many times from many threads.
base::CancelFunc RootCancel();
// Counts the signal task and the tasks a command starts and finally waits for.
std::shared_ptr<base::WaitGroup> ProcessWaitGroup();

// A process whose failure must not read as a clean exit (the API server's listener failed) marks it; `run` then
// exits 1 once its processes have returned.
void MarkRunFailed();
bool RunFailed();

// Makes a new root context and wait group, the process-wide ones from now on, adds one to the wait group and
// starts a signal task on them. Program start calls it once; `release` calls it again after its databases are open
// (the first signal task keeps watching the first context).
void StartRootContext();

}  // namespace sv::cmd
