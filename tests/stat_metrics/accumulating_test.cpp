// The two kinds that keep what they are given: API calls and cleaner cycles.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.h"
#include "db/db_testing.h"
#include "stat/environment/environment.h"
#include "stat/metrics/api_calls.h"
#include "stat/metrics/cleaner_stat.h"
#include "stat/metrics/list_bound.h"
#include "testing/status.h"
#include "version/packages.h"

namespace sv::stat::metrics {
namespace {

using Value = base::json::Value;

// Records carry the license id under server_id, so the second argument is what the tests look for
// there.
void SetIdentifiers(const std::string& zefa, const std::string& license) {
    environment::setZEFA(zefa);
    environment::setLicenseId(license);
}

// The identifiers are set through free functions and outlive a metric object, so both hooks put
// them back to "uninitialized". A test that sets its own cannot leak them into the next, and
// AddSampleCompletesTheRecord needs this start value for its first sample.
class AccumulatingTest : public ::testing::Test {
protected:
    void SetUp() override { SetIdentifiers("uninitialized", "uninitialized"); }
    void TearDown() override { SetIdentifiers("uninitialized", "uninitialized"); }
    db::testing::LogCapture log_;
};

// Takes the gathered records out of the metric, so a second call finds nothing left. An empty
// optional counts as a non-fatal failure and comes back as an empty list, which is why callers
// assert the size before they index into it.
Records Take(Metric& m) {
    auto p = m.Payload();
    SV_EXPECT_OK(p);
    EXPECT_TRUE(p->has_value()) << "expected a list";
    return p && *p ? **p : Records{};
}

TEST_F(AccumulatingTest, MethodNames) {
    EXPECT_EQ(APICalls().Method(), "SV_ZQ_API_CALLS");
    EXPECT_EQ(CleanerStat().Method(), "SV_ZQ_CLEANER_STAT");
}

TEST_F(AccumulatingTest, AddSampleCompletesTheRecord) {
    // The runner is shared state, so the old one is kept and put back at the end. The new one must
    // be in place before ReloadPkgVersions, which gets its versions through it: the output
    // "sorvan:3.1:4.el8" shows up as "3.1-4" in the record.
    auto previous = version::SetToolRunner(
        [](std::string_view) -> base::Result<std::string> { return std::string("sorvan:3.1:4.el8\n"); });
    version::ReloadPkgVersions();
    APICalls m;

    // Before the identifiers are read.
    APICallSample fresh;
    fresh.Endpoint = "/v1/emails";
    fresh.UserName = "bob";
    fresh.Method = "GET";
    fresh.StatusCode = 200;
    fresh.Duration = 12;
    const int64_t before = UnixNow();
    m.AddSample(fresh);

    // Versions set by the producer stay; time and identifiers are always replaced.
    SetIdentifiers("zefa-1", "lic-1");
    APICallSample preset;
    preset.ZQVer = "own-zq";
    preset.SVVer = "own-sv";
    preset.CTimestamp = 42;
    preset.ServerID = "forged";
    preset.ZEFA = "forged";
    preset.Method = "NOTIFICATION";
    m.AddSample(preset);
    const int64_t after = UnixNow();

    Records got = Take(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["zq_ver"], ZQVersion());
    EXPECT_FALSE(ZQVersion().empty());
    EXPECT_EQ(got[0]["sv_ver"], "3.1-4");
    // The first sample still shows the old values although SetIdentifiers ran before Take:
    // identifiers are stamped in AddSample, not when the list is collected.
    EXPECT_EQ(got[0]["server_id"], "uninitialized");
    EXPECT_EQ(got[0]["zefa"], "uninitialized");
    EXPECT_EQ(got[0]["endpoint"], "/v1/emails");
    EXPECT_EQ(got[0]["duration"], 12);
    EXPECT_TRUE(got[0]["params"].is_null());
    EXPECT_GE(got[0]["ctimestamp"].get<int64_t>(), before);
    EXPECT_LE(got[0]["ctimestamp"].get<int64_t>(), after);

    EXPECT_EQ(got[1]["zq_ver"], "own-zq");
    EXPECT_EQ(got[1]["sv_ver"], "own-sv");
    EXPECT_EQ(got[1]["server_id"], "lic-1");
    EXPECT_EQ(got[1]["zefa"], "zefa-1");
    // The preset time was 42, far below before, so this holds just when AddSample has overwritten
    // it.
    EXPECT_GE(got[1]["ctimestamp"].get<int64_t>(), before);
    EXPECT_EQ(got[1]["http_method"], "NOTIFICATION");
    version::SetToolRunner(previous);
}

TEST_F(AccumulatingTest, PayloadTakesWhatWasGatheredOnce) {
    APICalls m;
    auto none = m.Payload();
    SV_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << "nothing gathered: no list";

    for (int i = 0; i < 3; ++i) m.AddSample(APICallSample{.Endpoint = "/" + std::to_string(i)});
    Records first = Take(m);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]["endpoint"], "/0");
    EXPECT_EQ(first[2]["endpoint"], "/2");
    auto second = m.Payload();
    SV_ASSERT_OK(second);
    EXPECT_FALSE(second->has_value()) << "a second Payload returns no list";

    m.AddSample(APICallSample{.Endpoint = "/later"});
    Records third = Take(m);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0]["endpoint"], "/later");
}

TEST_F(AccumulatingTest, ConcurrentProducersLoseNothing) {
    APICalls m;
    constexpr int kThreads = 4, kEach = 500;
    size_t taken = 0;
    {
        // The jthreads join when this block ends, so the Payload after it runs with no producer
        // left and picks up whatever the loop below missed.
        std::vector<std::jthread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&m] {
                for (int i = 0; i < kEach; ++i) m.AddSample(APICallSample{.Method = "GET"});
            });
        }
        for (int i = 0; i < 20; ++i) {
            // Take would report a failure here, yet a collection that falls between two samples
            // rightly finds no list.
            auto p = m.Payload();
            if (p && *p) taken += (*p)->size();
        }
    }
    auto rest = m.Payload();
    if (rest && *rest) taken += (*rest)->size();
    // 4 threads with 500 samples make 2000, below the default limit of 10000, so shedding cannot
    // explain a shortfall. A smaller sum means a lost sample, a larger one a sample handed out
    // twice.
    EXPECT_EQ(taken, static_cast<size_t>(kThreads * kEach));
}

TEST_F(AccumulatingTest, ListsAreBoundedAndWarnOnce) {
    APICalls calls("SV_ZQ_API_CALLS", 3);
    for (int i = 0; i < 5; ++i) calls.AddSample(APICallSample{.Endpoint = "/" + std::to_string(i)});
    Records kept = Take(calls);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["endpoint"], "/2") << "the oldest are dropped";
    EXPECT_EQ(kept[2]["endpoint"], "/4");
    // The emptied list overflows a second time, which must not add a second warning.
    for (int i = 0; i < 5; ++i) calls.AddSample(APICallSample{});

    CleanerStat cleaner("SV_ZQ_CLEANER_STAT", 2);
    // The cycles delete 1, 2, 3 and 4; with room for two, those with 3 and 4 remain.
    for (int i = 1; i <= 4; ++i) {
        cleaner.StartCycle();
        cleaner.Add(i);
        cleaner.FinishCycle();
    }
    Records cycles = Take(cleaner);
    ASSERT_EQ(cycles.size(), 2u);
    EXPECT_EQ(cycles[0]["deleted"], 3);
    EXPECT_EQ(cycles[1]["deleted"], 4);

    auto warns = log_.WithMessage("statistics list is full, dropping the oldest records");
    ASSERT_EQ(warns.size(), 2u) << "one warning per list, however often it sheds";
    EXPECT_NE(warns[0].find(R"("metric": "SV_ZQ_API_CALLS", "limit": 3)"), std::string::npos) << warns[0];
    EXPECT_NE(warns[1].find(R"("metric": "SV_ZQ_CLEANER_STAT", "limit": 2)"), std::string::npos) << warns[1];
    EXPECT_NE(warns[0].find("\tWARN\t"), std::string::npos) << warns[0];
}

// The samples keep request texts: the list is bounded in bytes too, shedding its oldest the same way.
TEST_F(AccumulatingTest, APICallsAreBoundedInBytes) {
    const std::string big(10 << 10, 'e');
    // Each text is 10241 bytes. Three come to 30723 and fit under 35 KiB (35840) with their
    // overhead; four come to 40964 and do not, so the samples ending in 2, 3 and 4 remain. The
    // count limit of 100 plays no part.
    APICalls calls("SV_ZQ_API_CALLS", 100, 35 << 10);
    for (int i = 0; i < 5; ++i) calls.AddSample(APICallSample{.Endpoint = big + std::to_string(i)});
    Records kept = Take(calls);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]["endpoint"], big + "2");
    EXPECT_EQ(kept[2]["endpoint"], big + "4");
    EXPECT_EQ(log_.WithMessage("statistics list is full, dropping the oldest records").size(), 1u);
    // Taking them empties the count as well.
    for (int i = 0; i < 3; ++i) calls.AddSample(APICallSample{.Endpoint = big});
    // If the 30 KiB already taken were still counted, these three would push the total past 35 KiB
    // and some would be shed.
    EXPECT_EQ(Take(calls).size(), 3u);

    APICallSample withParams{.Endpoint = "/e"};
    withParams.Params = std::map<std::string, base::json::Value>{{"ids", std::string(1000, 'i')}, {"n", 5}};
    // Parameters count by key and value: "ids" is 3 bytes and its text 1000, hence at least 1003
    // more. What "n" adds is left open.
    EXPECT_GE(APICallSampleBytes(withParams), APICallSampleBytes(APICallSample{.Endpoint = "/e"}) + 1003);
    EXPECT_EQ(kMaxAPICallSampleBytes, size_t{32} << 20);
}

TEST_F(AccumulatingTest, DefaultBounds) {
    EXPECT_EQ(kMaxAPICallSamples, 10000u);
    EXPECT_EQ(kMaxCleanerCycles, 1000u);
    APICalls calls;
    for (size_t i = 0; i < kMaxAPICallSamples; ++i) calls.AddSample(APICallSample{});
    // Exactly 10000 samples fit without shedding. The next one drops the oldest, so the size stays
    // the same and the newest is at the back.
    EXPECT_FALSE(log_.Has("statistics list is full, dropping the oldest records"));
    calls.AddSample(APICallSample{.Endpoint = "/last"});
    Records kept = Take(calls);
    ASSERT_EQ(kept.size(), kMaxAPICallSamples);
    EXPECT_EQ(kept.back()["endpoint"], "/last");
    EXPECT_TRUE(log_.Has("statistics list is full, dropping the oldest records"));
}

TEST_F(AccumulatingTest, CleanerCycles) {
    CleanerStat m;
    SetIdentifiers("zefa-c", "lic-c");
    const int64_t before = UnixNow();
    // A cycle without deletions.
    m.StartCycle();
    m.FinishCycle();
    // Deletions add up; a new cycle starts again at 0.
    m.StartCycle();
    m.Add(3);
    m.Add(4);
    m.FinishCycle();
    m.StartCycle();
    m.Add(1);
    m.FinishCycle();
    const int64_t after = UnixNow();

    Records got = Take(m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["deleted"], 0);
    EXPECT_EQ(got[1]["deleted"], 7);
    EXPECT_EQ(got[2]["deleted"], 1);
    for (const auto& c : got) {
        EXPECT_EQ(c["zq_ver"], ZQVersion());
        EXPECT_EQ(c["server_id"], "lic-c");
        EXPECT_EQ(c["zefa"], "zefa-c");
        // These three checks chain to before <= start <= end <= after. Equality is allowed because
        // a cycle here can begin and end within one clock unit.
        EXPECT_GE(c["start_timestamp"].get<int64_t>(), before);
        EXPECT_LE(c["start_timestamp"].get<int64_t>(), c["end_timestamp"].get<int64_t>());
        EXPECT_LE(c["end_timestamp"].get<int64_t>(), after);
    }
    auto again = m.Payload();
    SV_ASSERT_OK(again);
    EXPECT_FALSE(again->has_value());
}

TEST_F(AccumulatingTest, CleanerAddsFromAnotherThreadWhileCollected) {
    CleanerStat m;
    m.StartCycle();
    {
        std::jthread adder([&m] {
            for (int i = 0; i < 1000; ++i) m.Add(1);
        });
        // The cycle is still open, so these collections must neither hand it out nor reset its
        // count, or the final record would miss some of the 1000 deletions. The adder joins at the
        // end of the block, before FinishCycle closes the count.
        for (int i = 0; i < 50; ++i) (void)m.Payload();
    }
    m.FinishCycle();
    Records got = Take(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["deleted"], 1000);
}

}  // namespace
}  // namespace sv::stat::metrics
