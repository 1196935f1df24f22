/*
 * Feeds number series to BurstPlugin::calculateNumOfBursts and compares the returned count with
 * the one wanted in each table row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "activitymonitor/age_burst_plugins.h"

namespace sv::activitymonitor {
namespace {

struct BurstCase {
    const char* name;
    std::vector<double> series;
    int64_t want;
};

TEST(CalculateNumOfBursts, Table) {
    // Leading zeros leave the count unchanged: {1, 1, 1, 1, 100} and the same series behind two
    // zeros both want 1.
    const std::vector<BurstCase> cases = {
        {"empty", {}, 0},
        {"one value", {5}, 0},
        {"one after leading zeros", {0, 0, 7}, 0},
        {"no dispersion", {10, 10, 10, 10, 10, 10}, 0},
        {"single spike", {1, 1, 1, 1, 100}, 1},
        {"two burst days", {10, 12, 9, 11, 10, 300, 320, 10, 12, 9, 11}, 2},
        {"ramp is not a burst", {10, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 0},
        {"empty low cluster", {5001, 10000, 5001, 10000}, 0},
        {"one low value", {1, 100, 100, 100}, 3},
        {"leading zeros dropped", {0, 0, 1, 1, 1, 1, 100}, 1},
    };
    // A mismatch doesn't stop the loop, so the streamed name tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(BurstPlugin::calculateNumOfBursts(c.series), c.want) << c.name;
    }
}

}  // namespace
}  // namespace sv::activitymonitor
