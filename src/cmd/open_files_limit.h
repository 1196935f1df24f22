#pragma once
// The descriptor limit of the service: every connection holds one, so the soft limit is raised to the hard one.
#include "log/log.h"

namespace sv::cmd {

// Raises the soft RLIMIT_NOFILE to the hard limit; one debug line with the figures, a warning when it fails.
void RaiseOpenFilesLimit(const log::Logger& logger);

// Blocks of 128 KiB and more are mapped on their own and given back when freed, whatever was freed before (glibc
// raises its threshold otherwise): a buffer growing as a slow request head arrives then holds only the pages
// written into it, not the slack of its doublings.
void KeepLargeBlocksMapped();

}  // namespace sv::cmd
