#pragma once
// Installs the process-wide sender-limit notifier, once, at start-up before any process runs.
#include "base/context.h"

namespace sv::activitymonitor {

// NoOpNotifier when notifications are off or the configured script file cannot be stat'ed (reported and logged);
// else the socket notifier under ctx (the root context). Later calls do nothing.
void InitNotifier(const base::Context& ctx);

}  // namespace sv::activitymonitor
