/*
 * Works out how many connections may be served at once from the limits the system reports.
 * CurrentConnectionCap reads the open files limit, takes the thread figure from ThreadRoom and
 * gives both to ComputeConnectionCap, which only calculates. Throughout, a negative number means
 * that no limit is known, and it must never enter a minimum. Nothing is stored between calls.
 */
#include "apiserver/conn_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace sv::apiserver {

namespace {

// The first decimal number of the file; -1 when there is none ("max" included).
int64_t readNumber(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return -1;
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // Refuses "12abc", where parsing stops early, and numbers too large for 64 bits.
    if (ec != std::errc() || ptr != word.data() + word.size() || v < 0) return -1;
    return v;
}

// pids.max of the cgroup the process is in, v2 ("0::/path") or the v1 pids controller ("N:pids:/path").
int64_t cgroupPidsMax() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        int64_t v = -1;
        // "0::/a" has no controllers and leads to /sys/fs/cgroup/a/pids.max; "5:pids:/a" takes the
        // other branch.
        if (controllers.empty() && line.compare(0, a, "0") == 0) {
            v = readNumber("/sys/fs/cgroup" + path + "/pids.max");
        } else if (controllers == "pids") {
            v = readNumber("/sys/fs/cgroup/pids" + path + "/pids.max");
        }
        // A line without a usable number does not end the search.
        if (v >= 0) return v;
    }
    return -1;
}

// A plain minimum would let -1 win over every real limit.
int64_t fewest(int64_t a, int64_t b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

}  // namespace

ConnectionCap ComputeConnectionCap(int64_t openFiles, int64_t threads, int64_t dbConnections) {
    ConnectionCap c{kMaxConnections, openFiles, threads};
    // Bounds the product below: at most 6 * 1048576 descriptors, far from overflow.
    dbConnections = std::clamp<int64_t>(dbConnections, 1, int64_t{1} << 20);
    if (openFiles >= 0) {
        // With 1024 files and 10 database connections: 1024 - 256 - 60 - 256 = 452.
        c.cap =
            std::min(c.cap, openFiles - kOwnFilesReserve - kFilesPerDBConnection * dbConnections - kPrivilegedReserve);
    }
    if (threads >= 0) c.cap = std::min(c.cap, threads / 2 - kOwnThreadsReserve);
    // 256 files and 10 database connections would give -316, so 16 is used.
    c.cap = std::max(c.cap, kMinConnections);
    return c;
}

int64_t ThreadRoom() {
    int64_t room = readNumber("/proc/sys/kernel/threads-max");
    room = fewest(room, readNumber("/proc/sys/kernel/pid_max"));
    const int64_t maps = readNumber("/proc/sys/vm/max_map_count");
    // The -1 is passed on by hand, because -1 / 2 is 0 and would count as the smallest limit.
    room = fewest(room, maps < 0 ? -1 : maps / 2);
    room = fewest(room, cgroupPidsMax());
    rlimit nproc{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
        room = fewest(room, static_cast<int64_t>(nproc.rlim_cur));
    }
    return room;
}

ConnectionCap CurrentConnectionCap(int64_t dbConnections) {
    rlimit files{};
    int64_t openFiles = -1;
    // A failed call or an unlimited value leaves -1, and the files then do not lower the cap.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        openFiles = static_cast<int64_t>(files.rlim_cur);
    }
    return ComputeConnectionCap(openFiles, ThreadRoom(), dbConnections);
}

}  // namespace sv::apiserver
