/*
 * Sets process-wide limits: the descriptor limit through setrlimit and two glibc malloc parameters
 * through mallopt. A failure on the descriptor limit is logged and the process carries on with the
 * limit it had.
 */
#include "cmd/open_files_limit.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>

#include "base/os_error.h"

namespace sv::cmd {

namespace {

int64_t figure(rlim_t v) { return v == RLIM_INFINITY ? -1 : static_cast<int64_t>(v); }

}  // namespace

void RaiseOpenFilesLimit(const log::Logger& logger) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        logger.Warn("failed to read the open files limit", {log::Err(base::SyscallError("getrlimit", errno))});
        return;
    }
    // Kept because rlim_cur is overwritten below, while both later log lines report the old value.
    const rlim_t before = lim.rlim_cur;
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            logger.Warn("failed to raise the open files limit",
                        {log::Int("soft", figure(before)), log::Int("hard", figure(lim.rlim_max)),
                         log::Err(base::SyscallError("setrlimit", errno))});
            return;
        }
    }
    logger.Debug("open files limit", {log::Int("softBefore", figure(before)), log::Int("soft", figure(lim.rlim_cur)),
                                      log::Int("hard", figure(lim.rlim_max))});
}

// 131072 bytes is also glibc's initial threshold; setting it explicitly is what turns the dynamic
// adjustment off.
void KeepLargeBlocksMapped() { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void BoundMallocArenas() { ::mallopt(M_ARENA_MAX, kMallocArenas); }

}  // namespace sv::cmd
