/*
 * Checks the background sender of envelopes against a collector that answers, stays silent or has
 * gone away. Send puts a body into a bounded queue and tells at once whether it was accepted; the
 * HTTP work happens later, so tests flush or wait for the collector before they look at requests.
 * Where both live in one scope the collector is declared first, so the transport is destroyed
 * while its endpoint still exists.
 */
#include "sentry/transport.h"

#include <gtest/gtest.h>

#include "sentry/fake_collector.h"
#include "testing/status.h"

namespace sv::sentry {
namespace {

using std::chrono::milliseconds;
using testing::FakeCollector;

// The last path segment is the project and what precedes it stays a prefix: /prefix/42 is posted
// to /prefix/api/42/envelope/.
Dsn dsnOf(const FakeCollector& fc, std::string_view path = "/42") {
    auto d = Dsn::Parse(fc.Dsn("pubkey", path));
    SV_EXPECT_OK(d);
    return *d;
}

TransportOptions opts(size_t queueSize = 30) {
    TransportOptions o;
    o.client = "sv-quarantine/test";
    o.queueSize = queueSize;
    return o;
}

TEST(Transport, PostsEnvelopesWithTheAuthHeader) {
    FakeCollector fc;
    Transport t(dsnOf(fc, "/prefix/42"), opts());
    ASSERT_TRUE(t.Send("one\n"));
    ASSERT_TRUE(t.Send("two\n"));
    EXPECT_TRUE(t.Flush(milliseconds(10000)));
    auto reqs = fc.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, "one\n");
    EXPECT_EQ(reqs[1].body, "two\n");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/prefix/api/42/envelope/");
        EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
        EXPECT_EQ(r.headers.at("x-sentry-auth"),
                  "Sentry sentry_version=7, sentry_client=sv-quarantine/test, sentry_key=pubkey");
        EXPECT_EQ(r.headers.at("user-agent"), "sv-quarantine/test");
    }
    EXPECT_EQ(t.Delivered(), 2u);
    EXPECT_EQ(t.Dropped(), 0u);
}

TEST(Transport, FullQueueDropsAndCountsWithoutWaiting) {
    FakeCollector fc(FakeCollector::Mode::BlackHole);
    // With room for two, three bodies are accepted because the one being sent no longer takes a
    // slot. Without the wait below it might still be queued, and "queued 2" could be refused.
    Transport t(dsnOf(fc), opts(2));
    ASSERT_TRUE(t.Send("in flight"));
    ASSERT_TRUE(fc.WaitFor(1));  // the sender holds the first one on the wire
    EXPECT_TRUE(t.Send("queued 1"));
    EXPECT_TRUE(t.Send("queued 2"));
    EXPECT_FALSE(t.Send("dropped 1"));
    EXPECT_FALSE(t.Send("dropped 2"));
    EXPECT_EQ(t.Dropped(), 2u);
}

TEST(Transport, FlushGivesUpOnAnEndpointThatNeverAnswers) {
    FakeCollector fc(FakeCollector::Mode::BlackHole);
    {
        Transport t(dsnOf(fc), opts());
        ASSERT_TRUE(t.Send("stuck"));
        ASSERT_TRUE(fc.WaitFor(1));
        EXPECT_FALSE(t.Flush(milliseconds(100)));
        // Leaving the scope interrupts the send in progress instead of waiting for its 30 s limit.
    }
}

TEST(Transport, FlushOfAnEmptyQueueSucceeds) {
    FakeCollector fc;
    Transport t(dsnOf(fc), opts());
    EXPECT_TRUE(t.Flush(milliseconds(1)));
}

TEST(Transport, UnreachableEndpointCountsAsFailed) {
    int port;
    {
        // Starting and closing a collector yields a port on which nothing listens any more.
        FakeCollector gone;
        port = gone.Port();
    }
    auto d = Dsn::Parse("http://k@127.0.0.1:" + std::to_string(port) + "/1");
    SV_ASSERT_OK(d);
    Transport t(*d, opts());
    ASSERT_TRUE(t.Send("x"));
    // Flush speaks of an emptied queue, not of success: it returns true although the only body
    // failed.
    EXPECT_TRUE(t.Flush(milliseconds(10000)));
    EXPECT_EQ(t.Failed(), 1u);
    EXPECT_EQ(t.Delivered(), 0u);
}

TEST(Transport, RateLimitAnswerStopsSendingForAWhile) {
    struct Case {
        std::string name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool limited;
    };
    // A 429 limits with or without Retry-After, a 500 does not. In X-Sentry-Rate-Limits an entry
    // holds seconds, categories and scope: "error" in a second entry applies, an empty category
    // applies to everything, and "transaction" alone leaves these envelopes free.
    const Case cases[] = {
        {"429 retry-after", 429, {{"Retry-After", "60"}}, true},
        {"429 without header", 429, {}, true},
        {"limits header for errors",
         200,
         {{"X-Sentry-Rate-Limits", "60:transaction:key, 120:error;default:org"}},
         true},
        {"limits header for all", 200, {{"X-Sentry-Rate-Limits", "30::organization"}}, true},
        {"limits header for others only", 200, {{"X-Sentry-Rate-Limits", "60:transaction:key"}}, false},
        {"plain 500", 500, {}, false},
    };
    for (const auto& c : cases) {
        // A new pair for each case keeps one case's limit from reaching the next.
        FakeCollector fc(FakeCollector::Mode::Answer, c.status, c.headers);
        Transport t(dsnOf(fc), opts());
        ASSERT_TRUE(t.Send("first")) << c.name;
        // The answer has to be processed before the second Send, which could otherwise be accepted
        // before the limit is known.
        ASSERT_TRUE(t.Flush(milliseconds(10000))) << c.name;
        EXPECT_EQ(t.Send("second"), !c.limited) << c.name;
        ASSERT_TRUE(t.Flush(milliseconds(10000))) << c.name;
        EXPECT_EQ(fc.Requests().size(), c.limited ? 1u : 2u) << c.name;
    }
}

}  // namespace
}  // namespace sv::sentry
