/*
 * Checks the delivery of statistics portions: queueing, HTTP requests, retries with growing
 * pauses, and the shutdown. enqueue puts a portion into a bounded queue and a worker sends it
 * later, so tests with retries wait for a request count or a log line before they stop the pusher.
 * Stopping too soon changes the outcome, because a retry that finds the pusher stopped gives up.
 * Except in the last test, HTTP is a fake that answers from a list of statuses and time is a
 * counter moved by the pauses, so five minutes of retries need no real waiting.
 */
#include "stat/pusher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/db_testing.h"
#include "rspamd/fake_peer.h"
#include "stat/environment/environment.h"
#include "stat_testing.h"
#include "testing/status.h"

namespace sv::stat {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeHttpClient;
using testing::WaitUntil;

// The number in the payload identifies the portion in the request bodies, which is how order and
// losses are checked.
Portion Numbered(int i, const std::string& method = "SV_ZQ_API_CALLS") {
    return MakePortion(method, metrics::Records{base::json::Value(i)});
}

class PusherTest : public ::testing::Test {
protected:
    // The token belongs to the process and not to a pusher, so TearDown has to set it back for
    // later tests.
    void SetUp() override {
        environment::setToken("tok-1");
        settings_.StatServer = "stat.test:8443";
    }
    void TearDown() override {
        // client_ is null in the test that uses the real HTTP client. Release undoes a Hold that a
        // failed assertion left in place.
        if (client_) client_->Release();
        environment::setToken("uninitialized");
    }

    // A pusher on the fake client whose pauses only move a fake clock.
    std::unique_ptr<hxPusher> Make(std::vector<int> statuses, double random = 0.0) {
        // Kept in client_ as well as in the options, so a test can hold, count and read the
        // requests of the pusher. A second Make replaces it, and the counts start again.
        client_ = std::make_shared<FakeHttpClient>(std::move(statuses));
        PusherOptions o;
        o.client = client_;
        // A fixed value makes the pauses predictable: with 0.5 the first two are exactly 500 ms
        // and 750 ms.
        o.random = [random] { return random; };
        // Starts well above the clock's zero and advances through the sleep hook alone, so a
        // measured duration equals the sum of the pauses.
        o.now = [this] { return base::Clock::time_point{} + 1000h + nanoseconds(clock_.load()); };
        o.sleep = [this](nanoseconds d) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                pauses_.push_back(d);
                // Runs with mu_ held, so a hook that called Pauses() would deadlock. Set the hook
                // before a portion is enqueued, since the worker may read it at any moment after
                // that.
                if (onSleep_) onSleep_();
            }
            clock_ += d.count();
        };
        return newHXPusher(settings_, std::move(o));
    }
    std::vector<nanoseconds> Pauses() {
        std::lock_guard<std::mutex> lock(mu_);
        return pauses_;
    }
    // stop comes first, as the worker otherwise goes on waiting for portions. The 20 s only limit
    // how long a stuck pusher can block the run. A failed wait leaves this helper, not the calling
    // test.
    static void StopAndWait(hxPusher& p) {
        p.stop();
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
        SV_ASSERT_OK(p.wait(ctx));
    }
    std::vector<std::string> Lines(const std::string& msg) const { return log_.WithMessage(msg); }

    db::testing::LogCapture log_;  // before every pusher: its logger is made from the process logger
    config::StatConfig settings_;
    std::shared_ptr<FakeHttpClient> client_;
    // Atomic because the now and sleep hooks touch it without holding mu_.
    std::atomic<int64_t> clock_{0};
    std::mutex mu_;
    std::vector<nanoseconds> pauses_;
    std::function<void()> onSleep_;
};

// The scheme depends on Insecure alone. An empty server name is not refused and yields a URL
// without a host.
TEST_F(PusherTest, BaseURL) {
    settings_.Insecure = true;
    EXPECT_EQ(Make({200})->URL(), "http://stat.test:8443/api/v2/send-message/");
    settings_.Insecure = false;
    EXPECT_EQ(Make({200})->URL(), "https://stat.test:8443/api/v2/send-message/");
    settings_.StatServer = "";
    EXPECT_EQ(Make({200})->URL(), "https:///api/v2/send-message/");
}

TEST_F(PusherTest, Request) {
    auto p = Make({200});
    p->enqueue(MakePortion("SV_ZQ_CLEANER_STAT", metrics::Records{base::json::Value{{"k", "<a&b>"}}}));
    StopAndWait(*p);
    auto reqs = client_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].url, "https://stat.test:8443/api/v2/send-message/SV_ZQ_CLEANER_STAT");
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].headers.Get("X-Auth"), "tok-1");
    EXPECT_EQ(reqs[0].body, R"({"method":"SV_ZQ_CLEANER_STAT","payload":[{"k":"\u003ca\u0026b\u003e"}]})");
    EXPECT_EQ(reqs[0].timeout, 60s);
    EXPECT_EQ(Lines("worker stopped").size(), 1u);
    EXPECT_TRUE(Lines("failed to push portion to the server").empty());
}

// Success means exactly 200: 201 and 204 are retried like 500. A status of -1 makes the fake fail
// the connection instead of answering.
TEST_F(PusherTest, RetriesUntilTwoHundred) {
    struct Case {
        std::vector<int> statuses;
        std::string failure;  // the text of the failed attempts
    };
    const std::vector<Case> cases = {
        {{500, 500, 200}, "POST failed: server returned code 500, data: denied"},
        {{201, 201, 200}, "POST failed: server returned code 201, data: denied"},
        {{204, 204, 200}, "POST failed: server returned code 204, data: denied"},
        {{-1, -1, 200},
         R"(POST failed: Post \"https://stat.test:8443/api/v2/send-message/SV_ZQ_API_CALLS\": dial tcp: connect: )"
         R"(connection refused)"},
    };
    for (const auto& c : cases) {
        pauses_.clear();
        // The log capture spans all the cases, so each case looks only at the lines added after
        // this count.
        const size_t failedBefore = Lines("operation failed").size();
        auto p = Make(c.statuses, 0.5);
        p->enqueue(Numbered(1));
        // The third request must have been made before the stop. An earlier stop would end the
        // portion as "pusher is stopped" at its next retry.
        ASSERT_TRUE(WaitUntil([&] { return client_->Count() == 3; })) << c.failure;
        StopAndWait(*p);
        auto reqs = client_->Requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].body, reqs[1].body);
        EXPECT_EQ(reqs[1].body, reqs[2].body);
        auto failed = Lines("operation failed");
        ASSERT_EQ(failed.size(), failedBefore + 2) << c.failure;
        EXPECT_NE(failed.back().find(c.failure), std::string::npos) << failed.back();
        EXPECT_NE(failed[failedBefore].find(R"("nextBackOff": 500)"), std::string::npos) << failed[failedBefore];
        // The second pause is 1.5 times the first. Together they make 1250 ms, the durationMs
        // checked after the loop, since nothing else moves the fake clock.
        EXPECT_EQ(Pauses(), (std::vector<nanoseconds>{500ms, 750ms}));
        EXPECT_TRUE(Lines("sent statistics failed with 4XX status").empty());
    }
    // Both lines come from the two failed connections of the last case; an HTTP answer with the
    // wrong status does not log this one.
    EXPECT_EQ(Lines("failed to send stat").size(), 2u);
    EXPECT_NE(Lines("failed to send stat")[0].find(R"("statistic": "SV_ZQ_API_CALLS")"), std::string::npos);
    EXPECT_TRUE(Lines("failed to push portion to the server").empty());
    auto sent = Lines("stat has been sent");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[0].find(R"("metric": "SV_ZQ_API_CALLS", "durationMs": 1250)"), std::string::npos) << sent[0];
    EXPECT_EQ(sent[0].find("error"), std::string::npos) << sent[0];
}

TEST_F(PusherTest, UnauthorizedEndsThePortion) {
    // Were the 401 retried, the 200 would go to the first portion and the second would need a
    // third request.
    auto p = Make({401, 200});
    p->enqueue(Numbered(1));
    p->enqueue(Numbered(2));
    ASSERT_TRUE(WaitUntil([&] { return client_->Count() == 2; }));
    StopAndWait(*p);
    EXPECT_EQ(client_->Count(), 2u) << "one request for the refused portion, then the next one";
    auto reported = Lines("sent statistics failed with 4XX status");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find(R"("error": "POST failed: server returned code 401: denied")"), std::string::npos)
        << reported[0];
    auto failed = Lines("failed to push portion to the server");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("error": "unauthorized")"), std::string::npos) << failed[0];
    EXPECT_TRUE(Lines("operation failed").empty());
}

TEST_F(PusherTest, ClientErrorsAreReportedAndRetriedForFiveMinutes) {
    // The single status answers every request, so the portion can end only by running out of time.
    auto p = Make({404}, 0.5);
    p->enqueue(Numbered(1));
    ASSERT_TRUE(WaitUntil([&] { return Lines("failed to push portion to the server").size() == 1; }));
    StopAndWait(*p);
    const size_t attempts = client_->Count();
    EXPECT_GT(attempts, 10u);
    EXPECT_EQ(Lines("sent statistics failed with 4XX status").size(), attempts) << "every attempt is reported";
    EXPECT_NE(Lines("sent statistics failed with 4XX status")[0].find("POST failed: server returned code 404: denied"),
              std::string::npos);
    // The last attempt is not followed by a pause and so has no such line.
    EXPECT_EQ(Lines("operation failed").size(), attempts - 1);
    nanoseconds total{0};
    for (auto d : Pauses()) total += d;
    // The pauses must add up to no more than 5 min, yet another 90 s, room for one more pause,
    // must exceed it. The two checks catch a late end as well as an early one.
    EXPECT_LE(total, 5min);
    EXPECT_GT(total + 90s, 5min) << "the tries go on until the next pause would pass the limit";
    auto failed = Lines("failed to push portion to the server");
    EXPECT_NE(failed[0].find(R"("error": "POST failed: server returned code 404, data: denied")"), std::string::npos)
        << failed[0];
    auto sent = Lines("stat has been sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("error": "POST failed: server returned code 404, data: denied")"), std::string::npos);
}

// The first attempt fails before any request because the token holds a line break. The hook
// replaces the token during the pause, and the second attempt goes out with tok-2, which works
// only if the token is read anew each time.
TEST_F(PusherTest, TokenIsReadPerAttemptAndNeverSentWithALineEnd) {
    environment::setToken("bad\r\nX-Other: 1");
    onSleep_ = [] { environment::setToken("tok-2"); };
    auto p = Make({200});
    p->enqueue(Numbered(1));
    ASSERT_TRUE(WaitUntil([&] { return client_->Count() == 1; }));
    StopAndWait(*p);
    auto reqs = client_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << "the attempt with the bad token made no request";
    EXPECT_EQ(reqs[0].headers.Get("X-Auth"), "tok-2");
    auto failed = Lines("operation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"(POST failed: Post \"https://stat.test:8443/api/v2/send-message/SV_ZQ_API_CALLS\": )"
                             R"(net/http: invalid header field value for \"X-Auth\")"),
              std::string::npos)
        << failed[0];
    EXPECT_EQ(log_.Text().find("X-Other"), std::string::npos) << "the token is never logged";
}

// The escape %zz is invalid, so no request can be built and the client counts none. The failure is
// still followed by a pause like a failed request; without the stop in the hook the portion would
// be tried again and again.
TEST_F(PusherTest, UnparsableURLIsRetried) {
    settings_.StatServer = "stat.test/%zz";
    auto p = Make({200});
    onSleep_ = [&] { p->stop(); };  // the retry after the pause then finds the pusher stopped
    p->enqueue(Numbered(1));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    ASSERT_TRUE(WaitUntil([&] { return Lines("worker stopped").size() == 1; }));
    EXPECT_EQ(client_->Count(), 0u);
    auto failed = Lines("operation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"(failed to build request: parse \"https://stat.test/%zz/api/v2/send-message/)"
                             R"(SV_ZQ_API_CALLS\": invalid URL escape \"%zz\")"),
              std::string::npos)
        << failed[0];
    auto dropped = Lines("failed to push portion to the server");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_NE(dropped[0].find(R"("error": "pusher is stopped")"), std::string::npos) << dropped[0];
}

// Portions 1 to 500 fill the queue while 0 is held in flight. Portion 501 finds it full: the
// oldest fifty, 1 to 50, and 501 itself are dropped, leaving 450. With portion 0 that makes 451
// requests, the second carrying 51 and the last 500.
TEST_F(PusherTest, FullQueueShedsTheOldestTenPercentAndTheNewPortion) {
    auto p = Make({200});
    client_->Hold();
    p->enqueue(Numbered(0));
    ASSERT_TRUE(WaitUntil([&] { return client_->Count() == 1; }));  // in flight, out of the queue
    for (int i = 1; i <= 500; ++i) p->enqueue(Numbered(i));
    EXPECT_EQ(p->QueueSize(), 500u);
    EXPECT_TRUE(Lines("queue is full, 10 percent of statistic will be dropped").empty());
    p->enqueue(Numbered(501));
    EXPECT_EQ(p->QueueSize(), 450u);
    EXPECT_EQ(Lines("queue is full, 10 percent of statistic will be dropped").size(), 1u);
    client_->Release();
    StopAndWait(*p);
    auto reqs = client_->Requests();
    ASSERT_EQ(reqs.size(), 451u);
    EXPECT_EQ(reqs[0].body, R"({"method":"SV_ZQ_API_CALLS","payload":[0]})");
    EXPECT_EQ(reqs[1].body, R"({"method":"SV_ZQ_API_CALLS","payload":[51]})");
    EXPECT_EQ(reqs[450].body, R"({"method":"SV_ZQ_API_CALLS","payload":[500]})");
}

TEST_F(PusherTest, StopGivesEachQueuedPortionOneTry) {
    // The statuses are used up in order: portion 0 gets 500, 1 gets 200, 2 gets 500 and 3 gets
    // 200.
    auto p = Make({500, 200, 500, 200});
    client_->Hold();
    p->enqueue(Numbered(0));
    ASSERT_TRUE(WaitUntil([&] { return client_->Count() == 1; }));
    p->enqueue(Numbered(1));
    p->enqueue(Numbered(2));
    p->enqueue(Numbered(3));
    // Stopping while portion 0 is still held fixes the order: its answer arrives after the stop,
    // and the other three are certain to be in the queue.
    p->stop();
    client_->Release();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    SV_ASSERT_OK(p->wait(ctx));

    // Portion 0 failed under the back-off: its retry after the pause finds the pusher stopped. The queued three
    // get one attempt each; the failing one (2) is not tried again.
    auto reqs = client_->Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].body, R"({"method":"SV_ZQ_API_CALLS","payload":[1]})");
    EXPECT_EQ(reqs[3].body, R"({"method":"SV_ZQ_API_CALLS","payload":[3]})");
    // The one pause and the one "operation failed" line belong to portion 0. A portion taken from
    // the queue after the stop fails without either.
    EXPECT_EQ(Pauses().size(), 1u);
    EXPECT_EQ(Lines("operation failed").size(), 1u);
    auto failed = Lines("failed to push portion to the server");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0].find(R"("error": "pusher is stopped")"), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find(R"("error": "POST failed: server returned code 500, data: denied")"), std::string::npos)
        << failed[1];
    EXPECT_EQ(Lines("stat has been sent").size(), 1u) << "only the portion under the back-off logs it";
    EXPECT_EQ(Lines("worker stopped").size(), 1u);

    // Later portions are refused.
    p->enqueue(Numbered(9));
    EXPECT_EQ(Lines("queue was closed, pusher is stopping").size(), 1u);
    EXPECT_EQ(p->QueueSize(), 0u);
    EXPECT_EQ(client_->Count(), 4u);
}

TEST_F(PusherTest, PortionWithoutMethodIsDropped) {
    auto p = Make({200});
    // The method names the last segment of the URL, so without it there is nowhere to post. The
    // portion ends in the log, printed whole, and is not retried.
    p->enqueue(Portion{{"payload", base::json::Value::array()}});
    StopAndWait(*p);
    EXPECT_EQ(client_->Count(), 0u);
    auto lines = Lines("method key is missing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("portion": {"payload":[]})"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("error": "method key is missing")"), std::string::npos) << lines[0];
}

TEST_F(PusherTest, WaitGivesUpWithItsContext) {
    auto p = Make({200});
    // The held request keeps the worker busy, so the first wait can end only through its 50 ms
    // limit. After the release the second wait succeeds, which shows that a wait that timed out
    // can be repeated.
    client_->Hold();
    p->enqueue(Numbered(0));
    ASSERT_TRUE(WaitUntil([&] { return client_->Count() == 1; }));
    p->stop();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
    auto st = p->wait(ctx);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));
    client_->Release();
    StopAndWait(*p);  // a second stop does nothing more
}

// The real HTTP client against the fake statistics server.
TEST_F(PusherTest, PostsToTheStatisticsServer) {
    db::testing::TempDir dir;
    const std::string logPath = dir.file("requests.jsonl");
    // The server answers 500 first and 200 next, so a single portion must leave two entries in the
    // request log.
    sv::testing::FakeProcess server({sv::testing::Python(), sv::testing::FakesDir() + "/stat_server.py", "--statuses",
                                     "500,200", "--log", logPath, "--exit-on-stdin-eof"});
    ASSERT_EQ(server.Address().rfind("http://", 0), 0u);
    settings_.StatServer = server.Address().substr(7);
    settings_.Insecure = true;
    PusherOptions o;
    // Skips the pause so that the retry follows the 500 at once. The other options keep their
    // defaults, the HTTP client among them.
    o.sleep = [](nanoseconds) {};
    environment::setToken("tok-real");
    auto p = newHXPusher(settings_, std::move(o));
    p->enqueue(MakePortion("SV_ZQ_API_CALLS", metrics::Records{base::json::Value{{"user_name", "root"}}}));
    // Both requests must be in the server's log before the stop, which would otherwise cancel the
    // retry.
    ASSERT_TRUE(WaitUntil([&] { return sv::testing::ReadRequestLog(logPath).size() == 2; }));
    StopAndWait(*p);
    auto reqs = sv::testing::ReadRequestLog(logPath);
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/v2/send-message/SV_ZQ_API_CALLS");
        EXPECT_EQ(r.Header("X-Auth"), "tok-real");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        // An Expect header would make the client wait for an interim answer before it sends the
        // body.
        EXPECT_FALSE(r.Has("Expect"));
        EXPECT_EQ(r.body, R"({"method":"SV_ZQ_API_CALLS","payload":[{"user_name":"root"}]})");
    }
    auto failed = Lines("operation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("POST failed: server returned code 500, data: denied"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace sv::stat
