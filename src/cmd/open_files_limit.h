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

// At most this many malloc arenas, the main one included. glibc makes up to eight a core as threads meet in malloc,
// and a thread a connection spreads every allocation over them; each arena keeps the memory freed in it for its own
// threads, so RSS grew with the arenas (to six times the live heap) instead of levelling off. Four keep the freed
// memory in reach of every thread; the per-thread caches of small blocks keep the locks rarely contended.
inline constexpr int kMallocArenas = 4;
void BoundMallocArenas();

}  // namespace sv::cmd
