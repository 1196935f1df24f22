#pragma once
// How many connections the API serves at once. Every connection holds a descriptor and a thread, so all of them
// together stay below the open files limit and the threads the host can give, with room kept for what must never
// be refused: the service's own files (databases, spool, Exim's pipes, log files, its clients' sockets) and the
// connections of root on the socket and of the spam filter, whose first head carries its token, which the cap
// does not apply to. Other connections beyond the cap are closed at once after accept or after that first head.
#include <cstddef>
#include <cstdint>
#include <string>

namespace sv::apiserver {

// Descriptors the service keeps for itself besides its database connections: the spool file of each store under
// way, the message file and Exim's three pipes of each of the four release workers, the log files, the sockets of
// the spam filter, Ostrel, notifier, statistics and error-reporting clients, the cleaner's directory walk, the
// listeners and their wake-ups.
inline constexpr int64_t kOwnFilesReserve = 256;
// Each database connection (two databases) holds its file, -wal and -shm.
inline constexpr int64_t kFilesPerDBConnection = 6;
// Descriptors kept for connections beyond the cap: root's, the spam filter's with the token, and the 64 TCP
// connections at most that wait a moment for a first head with the token.
inline constexpr int64_t kPrivilegedReserve = 256;
// Threads the service runs besides its connections (the processes, pools, release workers, watchers).
inline constexpr int64_t kOwnThreadsReserve = 128;
// An idle connection costs some tens of KiB (its thread's stack pages, its read buffer): 8192 of them stay within
// a few hundred MiB, far above what the spam filter and the local users need.
inline constexpr int64_t kMaxConnections = 8192;
// However small the limits, a few connections are served.
inline constexpr int64_t kMinConnections = 16;

struct ConnectionCap {
    int64_t cap = 0;        // connections served at once, beyond which the others are closed
    int64_t openFiles = 0;  // the soft open files limit, -1 without one
    int64_t threads = 0;    // threads the host can give the process, -1 when unknown
};

// openFiles: the soft RLIMIT_NOFILE (-1: none); threads: ThreadRoom(); dbConnections: the configured connection
// limit of each database. cap = min(openFiles - kOwnFilesReserve - kFilesPerDBConnection * dbConnections -
// kPrivilegedReserve, threads / 2 - kOwnThreadsReserve, kMaxConnections), at least kMinConnections; the host's
// threads are halved because every other process of the host draws on them too.
ConnectionCap ComputeConnectionCap(int64_t openFiles, int64_t threads, int64_t dbConnections);

// The fewest threads any limit leaves the process: kernel.threads-max, kernel.pid_max, half of vm.max_map_count
// (a thread's stack and its guard are two mappings), the pids.max of the process's cgroup, and RLIMIT_NPROC for a
// user other than root. -1 when none can be read.
int64_t ThreadRoom();

// From the process's own limits and the configured database connections.
ConnectionCap CurrentConnectionCap(int64_t dbConnections);

}  // namespace sv::apiserver
