/*
 * Runs the heartbeat loop with a 10 ms period into an API call metric, once on a thread until two
 * samples have arrived and once with a context cancelled beforehand, which must leave nothing.
 */
#include "stat/heartbeat.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "db/db_testing.h"
#include "stat_testing.h"
#include "testing/status.h"

namespace sv::stat {
namespace {

using namespace std::chrono_literals;

TEST(HeartBeatTest, OneSamplePerPeriod) {
    db::testing::LogCapture log;
    EXPECT_EQ(kHeartBeatPeriod, 240s);
    metrics::APICalls target;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread beat([&, ctx = ctx] { HeartBeat{}.RunHeartBeat(ctx, target, 10ms); });
    // Destroyed before beat, so a failed assertion cancels the loop before the thread is joined.
    testing::CancelOnExit guard{cancel};
    std::vector<base::json::Value> got;
    ASSERT_TRUE(testing::WaitUntil([&] {
        // The result can be an error, a success without a value, or records. Appending across
        // polls lets the two samples come from different calls.
        auto p = target.Payload();
        if (p && *p) got.insert(got.end(), (*p)->begin(), (*p)->end());
        return got.size() >= 2;
    }));
    cancel();
    beat.join();
    // s is a copy, so the time and the version can be blanked in it and the rest compared as exact
    // JSON, key order included.
    for (auto s : got) {
        EXPECT_GT(s["ctimestamp"].get<int64_t>(), 0);
        s["ctimestamp"] = 0;
        s["sv_ver"] = "";
        EXPECT_EQ(base::json::Marshal(s).value(),
                  R"({"sv_ver":"","zq_ver":")" + metrics::ZQVersion() +
                      R"(","ctimestamp":0,"server_id":"uninitialized","zefa":"uninitialized","endpoint":"",)"
                      R"("user_name":"root","http_method":"HEARTBEAT","status_code":0,"params":null,"duration":0})");
    }
    EXPECT_EQ(log.WithMessage("context is done, heartbeat stopped").size(), 1u);
}

TEST(HeartBeatTest, NoneAtTheStartOrTheEnd) {
    metrics::APICalls target;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    HeartBeat{}.RunHeartBeat(ctx, target, 10ms);
    auto p = target.Payload();
    // Having no samples is a success with an empty optional, not an error.
    SV_ASSERT_OK(p);
    EXPECT_FALSE(p->has_value());
}

}  // namespace
}  // namespace sv::stat
