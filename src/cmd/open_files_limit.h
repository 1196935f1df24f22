#pragma once
// The descriptor limit of the service: every connection holds one, so the soft limit is raised to the hard one.
#include "log/log.h"

namespace sv::cmd {

// Raises the soft RLIMIT_NOFILE to the hard limit; one debug line with the figures, a warning when it fails.
void RaiseOpenFilesLimit(const log::Logger& logger);

}  // namespace sv::cmd
