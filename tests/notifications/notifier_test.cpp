/*
 * Follows a limit notice from record to socket. A record gets a key from its cause, a batch keeps
 * the first record of each key until it is drained, and the payload turns the drained records into
 * one JSON message that the notifier writes to a Unix socket. Listener plays the receiving daemon.
 * Every test that starts a notifier cancels its context and then calls WaitForTesting, so that no
 * background work outlives the locals it refers to.
 */
#include "notifications/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "notifications/sl_notifier.h"
#include "testing/status.h"

namespace sv::notifications {
namespace {

using models::am::constants::SoType;

// The key is built from the other fields, so buildKey has to come last; a field changed afterwards
// would leave the key stale.
SLInfo Info(SoType cause, std::string account, std::string domain, std::string sender, int64_t limit) {
    SLInfo i;
    i.Cause = cause;
    i.Account = std::move(account);
    i.Domain = std::move(domain);
    i.Sender = std::move(sender);
    i.Limit = limit;
    i.buildKey();
    return i;
}

TEST(SLInfo, BuildKeyPerCause) {
    struct Case {
        SoType cause;
        std::string want;
    };
    // All cases get the same account, domain and sender. The key keeps an empty place for a part
    // its cause does not use, so a script's key has no domain even though one was given.
    const std::vector<Case> cases = {
        {SoType::Account, "account:acme::"},
        {SoType::Domain, "domain:acme:acme.test:"},
        {SoType::SenderEmail, "sender_email:acme:acme.test:carol@acme.test"},
        {SoType::Script, "script:acme::carol@acme.test"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Info(c.cause, "acme", "acme.test", "carol@acme.test", 1).key, c.want);
    }
    // For a cause it does not know, buildKey leaves the key as it was.
    SLInfo other;
    other.Cause = SoType{9};
    other.key = "kept";
    other.buildKey();
    EXPECT_EQ(other.key, "kept");
}

TEST(Batch, FirstRecordOfKeyWinsAndDrainResets) {
    batch b;
    EXPECT_TRUE(b.drain().empty());
    b.add(Info(SoType::Account, "acme", "", "", 1));
    b.add(Info(SoType::Account, "acme", "", "", 7));  // same key: dropped
    // Two scripts of one account differ in sender, hence in key, and both stay. Records are
    // drained in the order they were added.
    b.add(Info(SoType::Script, "acme", "", "a.php", 2));
    b.add(Info(SoType::Script, "acme", "", "b.php", 3));
    auto got = b.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Limit, 1);
    EXPECT_EQ(got[1].Sender, "a.php");
    EXPECT_EQ(got[2].Sender, "b.php");
    EXPECT_TRUE(b.drain().empty());
    b.add(Info(SoType::Account, "acme", "", "", 5));  // the key may come again after a send
    got = b.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Limit, 5);
}

TEST(Payload, CompactEscapedAllKeys) {
    slPayload p{"Sender limit exceeded for the sender_email",
                {Info(SoType::SenderEmail, "acme", "acme.test", "carol@acme.test", 1)}};
    EXPECT_EQ(p.String().value(),
              R"({"message_type":"SVLimit","params":{"subject":"Sender limit exceeded for the sender_email",)"
              R"("limits":[{"account":"acme","domain":"acme.test","sender":"carol@acme.test","limit":1}]}})");
    // The characters <, > and & are written as unicode escapes, and empty strings and zeros still
    // appear, so a reader finds all four keys of a limit.
    slPayload q{"s", {Info(SoType::Account, "<a&b>", "", "", 0)}};
    EXPECT_EQ(q.String().value(), R"({"message_type":"SVLimit","params":{"subject":"s","limits":[)"
                                  R"({"account":"\u003ca\u0026b\u003e","domain":"","sender":"","limit":0}]}})");
}

TEST(Payload, Subject) {
    EXPECT_EQ(Subject({Info(SoType::SenderEmail, "a", "d", "s", 1)}), "Sender limit exceeded for the sender_email");
    SLInfo odd;
    // A cause outside the known ones still yields a subject, worded as undefined.
    odd.Cause = SoType{0};
    EXPECT_EQ(Subject({odd}), "Sender limit exceeded for the undefined");
    // More than one record gives the group wording, even when the causes are equal.
    EXPECT_EQ(Subject({Info(SoType::Script, "a", "", "x", 1), Info(SoType::Script, "a", "", "y", 1)}),
              "Sender limit exceeded for the group of objects");
}

// A listening Unix socket in a temporary directory.
class Listener {
public:
    Listener() {
        // The process id and the counter keep the paths of parallel test runs and of several
        // listeners in one run apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("sv-notif-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "n.sock").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address is zeroed and at most its size less one is copied, so the path always ends
        // in a zero byte; a longer path would be cut short.
        std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // From here clients can connect and write before anyone calls accept; the backlog holds up
        // to about 16 of them.
        EXPECT_EQ(::listen(fd_, 16), 0);
    }
    ~Listener() {
        ::close(fd_);
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // One connection read to EOF.
    std::string AcceptAll() {
        // Blocks until a client connects, then reads until that client closes, so it returns only
        // if the sender ends its connection.
        int c = ::accept(fd_, nullptr, nullptr);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(c);
        return out;
    }
    const std::string& Path() const { return path_; }

private:
    static inline std::atomic<int> counter_{0};
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
};

config::NotificationsConfig Settings(const std::string& path, std::chrono::nanoseconds interval) {
    config::NotificationsConfig c;
    c.Enabled = true;
    c.SocketPath = path;
    c.Interval = interval;
    return c;
}

TEST(SlNotifier, Defaults) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // An empty path and an interval of 999 microseconds both fall back to the defaults, while
    // exactly 1 millisecond below is accepted as given.
    auto n = NewSlNotifier(ctx, Settings("", std::chrono::microseconds(999)));
    EXPECT_EQ(n->SocketPath(), kDefaultSocketPath);
    EXPECT_EQ(n->Interval(), kDefaultInterval);
    auto m = NewSlNotifier(ctx, Settings("/x", std::chrono::milliseconds(1)));
    EXPECT_EQ(m->Interval(), std::chrono::milliseconds(1));
    cancel();
    n->WaitForTesting();
    m->WaitForTesting();
}

TEST(SlNotifier, SendsOneBatchAndRecordsASample) {
    Listener l;
    std::mutex mu;
    std::vector<stat::metrics::APICallSample> samples;
    SlNotifierOptions opts;
    // The callback uses the test's locals by reference and may run on the notifier's thread, hence
    // the lock.
    opts.addSample = [&](stat::metrics::APICallSample s) {
        std::lock_guard lock(mu);
        samples.push_back(std::move(s));
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto n = NewSlNotifier(ctx, Settings(l.Path(), std::chrono::milliseconds(50)), opts);
    // Both records have the same key, so the second is dropped and the message carries limit 1,
    // not 9.
    n->Notify(Info(SoType::SenderEmail, "acme", "acme.test", "carol@acme.test", 1));
    n->Notify(Info(SoType::SenderEmail, "acme", "acme.test", "carol@acme.test", 9));
    const std::string got = l.AcceptAll();
    EXPECT_EQ(got, R"({"message_type":"SVLimit","params":{"subject":"Sender limit exceeded for the sender_email",)"
                   R"("limits":[{"account":"acme","domain":"acme.test","sender":"carol@acme.test","limit":1}]}})");
    cancel();
    // The daemon can see the end of the connection before the sample is recorded, so the samples
    // are read only after the notifier has finished.
    n->WaitForTesting();
    std::lock_guard lock(mu);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].Endpoint, l.Path());
    EXPECT_EQ(samples[0].Method, "NOTIFICATION");
    EXPECT_EQ(samples[0].StatusCode, 200);
}

TEST(SlNotifier, NotifyAfterStopAndBlockedOnFullQueueReturn) {
    // A long interval: nothing drains the batch, but the batching task empties the queue; to fill it, cancel
    // first and check that Notify never blocks afterwards.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto n = NewSlNotifier(ctx, Settings("/nonexistent/sock", std::chrono::hours(1)));
    cancel();
    for (int i = 0; i < 300; ++i) n->Notify(Info(SoType::Script, "a", "", std::to_string(i), 1));
    n->WaitForTesting();

    // A pusher blocked on a full queue wakes at the end of the context.
    base::BoundedQueue<int> q(1);
    auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
    SV_ASSERT_OK(q.Push(ctx2, 1));
    std::thread t([&] { EXPECT_FALSE(q.Push(ctx2, 2).has_value()); });
    cancel2();
    t.join();
}

TEST(SlNotifier, NotifyBlockedOnAFullQueueReturnsAtTheStop) {
    SlNotifierOptions opts;
    opts.batching = false;  // the queue is never emptied
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto n = NewSlNotifier(ctx, Settings("/nonexistent/sock", std::chrono::hours(1)), opts);
    // Fills the queue exactly. One more record would block this thread, with nothing left to
    // cancel the context.
    for (size_t i = 0; i < kQueueCapacity; ++i) n->Notify(Info(SoType::Script, "a", "", std::to_string(i), 1));
    ASSERT_EQ(n->StateForTesting().inChan.Size(), kQueueCapacity);

    std::atomic<bool> returned{false};
    std::thread blocked([&] {
        n->Notify(Info(SoType::Script, "a", "", "one too many", 1));
        returned = true;
    });
    // Still waiting for room while the notifier runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause gives the thread time to reach the full queue; a Notify that dropped records
    // instead of waiting would have returned by now.
    EXPECT_FALSE(returned);
    cancel();
    blocked.join();
    n->WaitForTesting();
    // Dropped, never queued: the queue holds what it held.
    EXPECT_EQ(n->StateForTesting().inChan.Size(), kQueueCapacity);
    // With the context ended and the queue full, Notify returns at once and the record is dropped.
    n->Notify(Info(SoType::Script, "a", "", "after the stop", 1));
    EXPECT_EQ(n->StateForTesting().inChan.Size(), kQueueCapacity);
}

TEST(SlNotifier, WriteDeadlineFailsAStalledDaemon) {
    Listener l;  // accepts through the backlog, never reads
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    SlNotifierOptions opts;
    // Short times keep the test quick, since each stalled attempt has to wait out the whole
    // timeout.
    opts.ioTimeout = std::chrono::milliseconds(200);
    opts.retryPause = std::chrono::milliseconds(1);
    // The interval of an hour keeps the notifier's own sends out of the way; the test calls the
    // sending functions directly.
    auto n = NewSlNotifier(ctx, Settings(l.Path(), std::chrono::hours(1)), opts);
    auto& s = n->StateForTesting();
    const std::vector<SLInfo> small{Info(SoType::Account, "acme", "", "", 1)};
    SV_EXPECT_OK(s.notify("small", small));  // fits the socket buffer: sent, never read
    std::vector<SLInfo> big;
    // The senders alone make 8000 * 100 = 800,000 bytes, meant to exceed what the socket buffers
    // take, so the write stalls until the timeout.
    for (int i = 0; i < 8000; ++i) big.push_back(Info(SoType::Script, "acme", "", std::string(100, 'x'), i));
    auto st = s.notify("big", big);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to write to the socket " + l.Path() + ": i/o timeout");
    // The retries end with the last attempt's error wrapped in a text that gives their number.
    auto retried = s.notifyWithRetries("big", big);
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(retried.error().Text(), "failed to send notification after 3 retries: failed to write to the socket " +
                                          l.Path() + ": i/o timeout");
    cancel();
    n->WaitForTesting();
}

}  // namespace
}  // namespace sv::notifications
