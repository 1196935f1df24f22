// The two spam-filter kinds, on a fake controller client.
#include "stat/metrics/rspamd_stat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/writer.h"
#include "db/db_testing.h"
#include "stat/environment/environment.h"
#include "stat/metrics/list_bound.h"
#include "stat_metrics/fake_client.h"
#include "testing/status.h"

namespace sv::stat::metrics {
namespace {

using namespace std::chrono_literals;
using rspamd::stat::DomainStat;
using rspamd::stat::RspamdIncomingStatResp;
using rspamd::stat::StatResetResp;
using testing::FakeClient;

// Tests set the answers on client_ before calling Payload. The identifiers differ from
// "uninitialized" here, so a record shows that they were really read, and TearDown puts the shared
// state back.
class RspamdKindsTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment::setZEFA("zefa-r");
        environment::setLicenseId("lic-r");
    }
    void TearDown() override {
        environment::setZEFA("uninitialized");
        environment::setLicenseId("uninitialized");
    }
    // Hands out the shared fake and counts how often a metric asks for it. The lambda holds this,
    // so a metric must not call it after the fixture is gone; the tests keep their metrics as
    // locals.
    ClientSource Source() {
        return [this] {
            ++sourceCalls_;
            return client_;
        };
    }
    std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
    int sourceCalls_ = 0;
    db::testing::LogCapture log_;
};

std::string Encode(const Records& r) { return base::json::Marshal(r).value(); }

TEST_F(RspamdKindsTest, MethodNames) {
    EXPECT_EQ(RspamdStat().Method(), "SV_ZQ_RSPAMD_STAT");
    EXPECT_EQ(RspamdIncomingStat().Method(), "SV_ZQ_RSPAMD_INCOMING_STAT");
}

TEST_F(RspamdKindsTest, ActionCounters) {
    RspamdStat m("SV_ZQ_RSPAMD_STAT", Source());

    // All six counters zero: nothing to send, whatever the uptime.
    StatResetResp zero;
    zero.Uptime = 3600;
    client_->statReset = zero;
    auto none = m.Payload();
    SV_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());

    StatResetResp one;
    // One counter above zero is enough to make a record; the other five go out as 0.
    one.Actions.SoftReject = 2;
    one.Uptime = 7200;
    client_->statReset = one;
    const int64_t before = UnixNow();
    auto got = m.Payload();
    ASSERT_TRUE(got.has_value() && got->has_value());
    ASSERT_EQ((*got)->size(), 1u);
    base::json::Value rec = (**got)[0];
    EXPECT_GE(rec["ctimestamp"].get<int64_t>(), before);
    // The time is the one value not known beforehand. It is checked against before, then set to 0
    // in this copy so that the rest can be compared as one text, field order included.
    rec["ctimestamp"] = 0;
    EXPECT_EQ(base::json::Marshal(rec).value(),
              R"({"zq_ver":")" + ZQVersion() +
                  R"(","ctimestamp":0,"server_id":"lic-r","zefa":"zefa-r","add_header":0,"greylist":0,)"
                  R"("no_action":0,"reject":0,"rewrite_subject":0,"soft_reject":2,"uptime":7200})");
    EXPECT_TRUE(log_.Has("Stat sample"));

    // Every collection reads (and resets) the counters; the client is taken once.
    EXPECT_EQ(client_->statResetCalls, 2);
    EXPECT_EQ(sourceCalls_, 1);
}

TEST_F(RspamdKindsTest, ControllerFailures) {
    const base::Error cause("Post \"http://unix/statreset\": dial unix /x.sock: connect: no such file or directory");
    client_->statReset = base::Fail(cause);
    client_->incoming = base::Fail(cause);
    auto queue = std::make_shared<IncomingStatQueue>(10);
    RspamdStat counters("SV_ZQ_RSPAMD_STAT", Source());
    RspamdIncomingStat incoming("SV_ZQ_RSPAMD_INCOMING_STAT", Source());
    incoming.SetStatChan(queue);
    // Both kinds wrap a failed call with the same prefix, so one loop checks them. Text() reads as
    // prefix, colon, cause, while Is still finds the cause inside the wrapper.
    for (Metric* m : std::vector<Metric*>{&counters, &incoming}) {
        auto p = m->Payload();
        ASSERT_FALSE(p.has_value()) << m->Method();
        EXPECT_EQ(p.error().Text(), "failed to build rspamd stat request: " + cause.Text());
        EXPECT_TRUE(base::Is(p.error(), cause));
    }
    // A failed fetch must not leave an empty list for the saver.
    EXPECT_EQ(queue->Size(), 0u);
}

TEST_F(RspamdKindsTest, IncomingSamples) {
    struct Case {
        std::string name;
        std::vector<RspamdIncomingStatResp> answer;
        std::vector<std::string> samples;  // "account/domain/reject/no_action"
    };
    const std::vector<Case> cases = {
        {"no accounts", {}, {}},
        {"accounts without domains", {{"alice", {}}, {"bob", {}}}, {}},
        {"3 and 1 domains",
         {{"alice", {{"a.com", 3, 4}, {"b.com", 0, 1}, {"c.com", 5, 0}}}, {"empty", {}}, {"bob", {{"d.org", 7, 8}}}},
         {"alice/a.com/3/4", "alice/b.com/0/1", "alice/c.com/5/0", "bob/d.org/7/8"}},
    };
    for (const auto& c : cases) {
        auto queue = std::make_shared<IncomingStatQueue>(10);
        RspamdIncomingStat m("SV_ZQ_RSPAMD_INCOMING_STAT", Source());
        m.SetStatChan(queue);
        client_->incoming = c.answer;
        auto p = m.Payload();
        // Unlike the action counters, this kind returns a list even when there are no samples: the
        // outer list holds one element, an inner array that may be empty, which encodes as [[]].
        ASSERT_TRUE(p.has_value() && p->has_value()) << c.name;
        const Records& list = **p;
        ASSERT_EQ(list.size(), 1u) << c.name << ": one element, the list of samples";
        ASSERT_TRUE(list[0].is_array()) << c.name;
        std::vector<std::string> got;
        for (const auto& s : list[0]) {
            got.push_back(s["account_name"].get<std::string>() + "/" + s["domain_name"].get<std::string>() + "/" +
                          std::to_string(s["reject"].get<int64_t>()) + "/" +
                          std::to_string(s["no_action"].get<int64_t>()));
            EXPECT_EQ(s["zefa"], "zefa-r");
            EXPECT_EQ(s["server_id"], "lic-r");
            EXPECT_EQ(s["zq_ver"], ZQVersion());
        }
        // Samples follow the order of the accounts and of the domains within them. In the third
        // case alice gives 3, the account without domains none and bob 1, so 4 in total.
        EXPECT_EQ(got, c.samples) << c.name;
        if (c.samples.empty()) {
            EXPECT_EQ(Encode(list), "[[]]") << c.name;
            EXPECT_EQ(queue->Size(), 0u) << c.name << ": nothing is queued for saving";
        } else {
            ASSERT_EQ(queue->Size(), 1u) << c.name;
            auto saved = queue->TryPop();
            ASSERT_TRUE(saved.has_value());
            ASSERT_EQ(saved->size(), c.samples.size());
            // Index 3 exists because just the third case reaches this branch, with 4 samples; the
            // last one is bob's d.org with 7 and 8.
            EXPECT_EQ((*saved)[3].Account, "bob");
            EXPECT_EQ((*saved)[3].DomainName, "d.org");
            EXPECT_EQ((*saved)[3].Reject, 7);
            EXPECT_EQ((*saved)[3].NoAction, 8);
            EXPECT_EQ((*saved)[3].ZEFA, "zefa-r");
        }
    }
    EXPECT_TRUE(log_.Has("Incoming stat sample"));
}

// The queue holds one list and SetUp fills that place with an empty one, so the next send finds no
// room. The answer set here yields two samples, which lets a test tell the collected list (size 2)
// from the filler (size 0). The base SetUp must run too, since it sets the identifiers.
class FullQueueTest : public RspamdKindsTest {
protected:
    void SetUp() override {
        RspamdKindsTest::SetUp();
        client_->incoming = std::vector<RspamdIncomingStatResp>{{"alice", {{"a.com", 3, 4}, {"b.com", 1, 1}}}};
        ASSERT_TRUE(queue_->TryPush({}));  // the queue is full
    }
    std::shared_ptr<IncomingStatQueue> queue_ = std::make_shared<IncomingStatQueue>(1);
};

TEST_F(FullQueueTest, WaitsForRoomWhileTheServiceRuns) {
    RspamdIncomingStat m("SV_ZQ_RSPAMD_INCOMING_STAT", Source());
    // Background is never cancelled, so nothing but room in the queue ends the wait.
    m.SetStatChan(queue_, base::Context::Background());
    std::atomic<bool> done{false};
    std::jthread collector([&] {
        auto p = m.Payload();
        EXPECT_TRUE(p.has_value() && p->has_value());
        done = true;
    });
    // The pause gives the collector time to reach the full queue. If the thread starts late, done
    // is still false, so slowness cannot fail this check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "the send waits while the queue is full";
    ASSERT_TRUE(queue_->TryPop().has_value());  // the saver makes room
    collector.join();
    EXPECT_TRUE(done);
    auto saved = queue_->TryPop();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->size(), 2u);
    EXPECT_FALSE(log_.Has("incoming stat queue is full, stat dropped"));
}

TEST_F(FullQueueTest, NeverWaitsAfterTheStop) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    RspamdIncomingStat m("SV_ZQ_RSPAMD_INCOMING_STAT", Source());
    m.SetStatChan(queue_, ctx);

    // Already waiting when the stop comes.
    std::atomic<bool> done{false};
    std::jthread collector([&] {
        auto p = m.Payload();
        ASSERT_TRUE(p.has_value() && p->has_value());
        EXPECT_EQ(Encode(**p).substr(0, 3), "[[{") << "the portion is still sent";
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    // The queue is still full, so cancelling is what releases the collector; without it join would
    // not return.
    cancel();
    collector.join();

    // Called after the stop: returns at once.
    auto p = m.Payload();
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ(queue_->Size(), 1u) << "the list is dropped, the queue unchanged";
    auto lines = log_.WithMessage("incoming stat queue is full, stat dropped");
    // One line comes from the collector that was waiting and one from the later call. The count of
    // 2 inside a line is the number of samples in the dropped list, not the number of drops.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("count": 2)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\tERROR\t"), std::string::npos) << lines[0];
}

TEST_F(FullQueueTest, RoomAfterTheStopStillQueues) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the metric gets the context, but with a free place in the queue: the stop
    // takes away the waiting, not the sending, so the list is queued and no drop is logged.
    cancel();
    ASSERT_TRUE(queue_->TryPop().has_value());
    RspamdIncomingStat m("SV_ZQ_RSPAMD_INCOMING_STAT", Source());
    m.SetStatChan(queue_, ctx);
    SV_ASSERT_OK(m.Payload());
    EXPECT_EQ(queue_->Size(), 1u);
    EXPECT_FALSE(log_.Has("incoming stat queue is full, stat dropped"));
}

}  // namespace
}  // namespace sv::stat::metrics
