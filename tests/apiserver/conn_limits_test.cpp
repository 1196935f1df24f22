// The cap on all connections from the process's limits.
#include "apiserver/conn_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace sv::apiserver {
namespace {

TEST(ConnectionCap, StaysBelowTheOpenFilesAndThreadLimitsWithRoomKept) {
    struct Case {
        int64_t openFiles, threads, dbConnections, want;
    };
    const std::vector<Case> cases = {
        // 2048 descriptors: 256 for the service's files, 6 for one connection to each database, 256 for root and
        // the spam filter beyond the cap.
        {2048, 32768, 1, 1530},
        {1024, 32768, 1, 506},
        {1024, 32768, 10, 452},
        // The host's threads halved, less the service's own.
        {1 << 20, 8192, 1, 4096 - 128},
        {1 << 20, 4915, 1, 2457 - 128},
        // Large limits: the fixed ceiling.
        {1 << 20, 4194304, 1, kMaxConnections},
        {-1, -1, 1, kMaxConnections},
        // However small the limits, a few connections; a connection limit below 1 counts as 1.
        {600, 32768, 1000, kMinConnections},
        {2048, 100, 1, kMinConnections},
        {2048, -1, 0, 1530},
    };
    for (const auto& c : cases) {
        auto got = ComputeConnectionCap(c.openFiles, c.threads, c.dbConnections);
        EXPECT_EQ(got.cap, c.want) << c.openFiles << " " << c.threads << " " << c.dbConnections;
        EXPECT_EQ(got.openFiles, c.openFiles);
        EXPECT_EQ(got.threads, c.threads);
    }
}

TEST(ConnectionCap, TheProcessLimitsAreRead) {
    // Every Linux host has these; the figures themselves are the host's.
    EXPECT_GT(ThreadRoom(), 0);
    auto c = CurrentConnectionCap(1);
    EXPECT_GE(c.cap, kMinConnections);
    EXPECT_LE(c.cap, kMaxConnections);
}

}  // namespace
}  // namespace sv::apiserver
