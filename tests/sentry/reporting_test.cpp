/*
 * Checks error reporting from end to end: a client sends to a collector inside the test process,
 * and the received JSON is examined. The fixture binds the client to the process-wide hub, the
 * test body captures errors directly or through the logging, panic and shutdown helpers, and
 * events() flushes and waits before it hands back what arrived. Sending is asynchronous, so the
 * collector is read only after that. Hub, configuration, shutdown callback and redirected stdout
 * belong to the whole process and have to be put back after use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/panic.h"
#include "config/config.h"
#include "log/capture.h"
#include "sentry/fake_collector.h"
#include "sentry/request_hub.h"
#include "sentry/sentry.h"
#include "sentry/shutdown.h"
#include "testing/status.h"
#include "version/version.h"

namespace sv::sentry {
namespace {

using std::chrono::milliseconds;
using testing::FakeCollector;

// The address is captured by value because the hook stays with the client after this function has
// returned. BeforeSend receives it together with the event, and the ip_address tag checked below
// carries it.
std::shared_ptr<Client> newClient(const FakeCollector& fc, std::string ip = "10.0.0.5") {
    ClientOptions o;
    o.dsn = fc.Dsn();
    o.serverName = "host1";
    o.release = "3.1.4-2";
    o.environment = "prod";
    o.beforeSend = [ip](Event ev) { return BeforeSend(std::move(ev), ip); };
    o.transport.client = "sv-quarantine/test";
    auto c = Client::New(std::move(o));
    SV_EXPECT_OK(c);
    return *c;
}

// The process hub reports to a local collector for the length of a test.
class Reporting : public ::testing::Test {
protected:
    void SetUp() override { CurrentHub()->BindClient(newClient(fc_)); }
    // Unbinding happens before fc_ is destroyed, so the process hub does not keep a client whose
    // collector is gone. The switch is reset for the tests that turn it on.
    void TearDown() override {
        CurrentHub()->BindClient(nullptr);
        config::Instance().Sentry.Enabled = false;
    }
    // Expects exactly n events since the collector started. The flush empties the sending side
    // first, WaitFor then covers the receiving side, and the size check catches events beyond n.
    // Call it after the last capture, with the total and not with the number added since an
    // earlier call.
    std::vector<nlohmann::json> events(size_t n) {
        EXPECT_TRUE(Flush(milliseconds(10000)));
        EXPECT_TRUE(fc_.WaitFor(n));
        std::vector<nlohmann::json> out;
        for (const auto& r : fc_.Requests()) out.push_back(r.Event());
        EXPECT_EQ(out.size(), n);
        return out;
    }
    FakeCollector fc_;
};

TEST_F(Reporting, EventCarriesOptionsTagsAndTheErrorChain) {
    base::Error cause("disk full");
    // The cause is passed twice: once to be linked into the chain, once as the text for the
    // placeholder.
    std::string id = CurrentHub()->CaptureException(base::Wrapf(cause, "save failed: {}", cause));
    auto ev = events(1).at(0);
    EXPECT_EQ(ev["event_id"], id);
    EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(ev["level"], "error");
    EXPECT_EQ(ev["server_name"], "host1");
    EXPECT_EQ(ev["release"], "3.1.4-2");
    EXPECT_EQ(ev["environment"], "prod");
    EXPECT_EQ(ev["tags"]["ip_address"], "10.0.0.5");
    EXPECT_EQ(ev["tags"]["full_version"], version::Full());
    // The chain is listed innermost first, so the root cause is at 0 and the wrapper at 1.
    ASSERT_EQ(ev["exception"]["values"].size(), 2u);
    EXPECT_EQ(ev["exception"]["values"][0]["value"], "disk full");
    EXPECT_EQ(ev["exception"]["values"][1]["value"], "save failed: disk full");
    // An unset fingerprint leaves the key out altogether instead of sending an empty list.
    EXPECT_FALSE(ev.contains("fingerprint"));

    auto req = fc_.Requests().at(0);
    EXPECT_EQ(req.EnvelopeHeader()["event_id"], id);
}

// Four reports go out and are read below as 0 to 3, in the order of capture. The first shows
// ContextBasedModifier putting deadline_exceeded in front of the given "save".
TEST_F(Reporting, FingerprintGoesThroughTheModifiersOfThisReportOnly) {
    auto ctx = base::Context::Background();
    CaptureExceptionWithFingerprint(ctx, {"save"},
                                    base::Wrapf(base::ErrDeadlineExceeded(), "x: {}", base::ErrDeadlineExceeded()),
                                    {ContextBasedModifier});
    // Modifiers are skipped when the fingerprint is empty: counting is passed to two reports, yet
    // calls ends at 1, from the one that starts with {"a"}.
    int calls = 0;
    FingerprintModifier counting = [&](Fingerprint f, const base::Error&) {
        ++calls;
        return f;
    };
    CaptureExceptionWithFingerprint(ctx, {}, base::Error("no fingerprint"), {counting});
    CaptureExceptionWithFingerprint(ctx, {"a"}, base::Error("two modifiers"),
                                    {counting, [](Fingerprint f, const base::Error&) {
                                         f.push_back("b");
                                         return f;
                                     }});
    testing::CaptureFd quiet(STDOUT_FILENO);
    LogErrorAndCaptureException(log::Instance(), "later report", base::Error("later"));
    // Stdout must be back before the checks, as a failed expectation prints there.
    quiet.Restore();

    auto evs = events(4);
    EXPECT_EQ(evs[0]["fingerprint"], nlohmann::json({"deadline_exceeded", "save"}));
    EXPECT_FALSE(evs[1].contains("fingerprint"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(evs[2]["fingerprint"], nlohmann::json({"a", "b"}));
    EXPECT_FALSE(evs[3].contains("fingerprint"));  // clones never share a fingerprint
}

TEST_F(Reporting, RequestHubKeepsTheRequestWithoutSecrets) {
    RequestData r;
    r.method = "POST";
    r.url = "http://unix/quarantine/api/v1/zavozedi";
    // Longer than the limit on purpose: of these 5000 bytes the event keeps 4096.
    r.data = std::string(5000, 'b');
    // Content-Type and X-Request-Id are the two that survive. The other eight are dropped by name
    // whatever their case, which the lower-case cookie and the upper-case PASSWORD are there to
    // prove.
    r.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer t"},
                 {"cookie", "a=b"},
                 {"Set-Cookie", "c=d"},
                 {"Proxy-Authorization", "Basic x"},
                 {"X-Api-Key", "k"},
                 {"X-Auth-Token", "t"},
                 {"X-Client-Secret", "s"},
                 {"X-PASSWORD-Hint", "p"},
                 {"X-Request-Id", "r1"}};
    {
        RequestHub rh(r);
        EXPECT_EQ(ThreadRequestHub().get(), &rh.GetHub());
        CaptureExceptionWithFingerprint(base::Context::Background(), {"zavozedi", "decode"}, base::Error("bad json"),
                                        {ContextBasedModifier});
        CaptureException(base::Error("same request, later"));
    }
    // The end of rh's scope takes the hub off the thread, so the next capture carries neither
    // request nor fingerprint.
    EXPECT_EQ(ThreadRequestHub(), nullptr);
    CaptureException(base::Error("outside"));

    auto evs = events(3);
    for (int i : {0, 1}) {
        const auto& req = evs[i]["request"];
        EXPECT_EQ(req["method"], "POST");
        EXPECT_EQ(req["url"], "http://unix/quarantine/api/v1/zavozedi");
        EXPECT_EQ(req["data"].get<std::string>().size(), 4096u);
        EXPECT_EQ(req["headers"], nlohmann::json({{"Content-Type", "application/json"}, {"X-Request-Id", "r1"}}));
        // The fingerprint stays on the request's hub.
        EXPECT_EQ(evs[i]["fingerprint"], nlohmann::json({"zavozedi", "decode"}));
    }
    EXPECT_FALSE(evs[2].contains("request"));
    EXPECT_FALSE(evs[2].contains("fingerprint"));
    // The raw envelopes are searched as well, so a value copied into some other field would also
    // be found.
    for (const auto& req : fc_.Requests()) {
        for (std::string secret : {"Bearer t", "a=b", "c=d", "Basic x", "X-Api-Key", "X-Auth-Token"}) {
            EXPECT_EQ(req.body.find(secret), std::string::npos) << secret;
        }
    }
}

TEST_F(Reporting, RequestHubRepanicReportsAndRethrows) {
    RequestData r;
    r.method = "GET";
    r.url = "http://unix/health";
    EXPECT_THROW(
        {
            RequestHub rh(r);
            try {
                throw std::runtime_error("handler blew up");
            } catch (...) {
                // Repanic is given no exception, so it has to be called while the catch block is
                // active. It reports at level fatal with the request attached and then throws the
                // exception on, which also ends rh.
                rh.Repanic(milliseconds(2000));
            }
        },
        std::runtime_error);
    auto ev = events(1).at(0);
    EXPECT_EQ(ev["level"], "fatal");
    EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::runtime_error");
    EXPECT_EQ(ev["exception"]["values"][0]["value"], "handler blew up");
    EXPECT_EQ(ev["request"]["url"], "http://unix/health");
}

TEST_F(Reporting, LogErrorWritesTheLineAndReports) {
    testing::CaptureFd out(STDOUT_FILENO);
    LogErrorAndCaptureException(log::Instance(), "push failed", base::Error("connection refused"));
    // Without an error the log text itself is sent as a message event, and the line carries no
    // error field.
    LogErrorAndCaptureException(log::Instance(), "no error given", std::nullopt);
    out.Restore();
    auto lines = testing::Lines(out.Text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ERROR\tpush failed\t{\"error\": \"connection refused\"}"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("ERROR\tno error given")) << lines[1];
    auto evs = events(2);
    EXPECT_EQ(evs[0]["exception"]["values"][0]["value"], "connection refused");
    EXPECT_EQ(evs[1]["message"]["formatted"], "no error given");
}

// Both throws keep their type on the way out. The base::Panic arrives as a message, the
// base::Error as an exception entry.
TEST_F(Reporting, CapturePanicReportsFlushesAndRethrowsWhenEnabled) {
    config::Instance().Sentry.Enabled = true;
    testing::CaptureFd out(STDOUT_FILENO);
    EXPECT_THROW(WithCapturePanic([] { throw base::Panic("reqursion deep"); }), base::Panic);
    EXPECT_THROW(WithCapturePanic([] { throw base::Error("an error value"); }), base::Error);
    out.Restore();
    EXPECT_NE(out.Text().find("INFO\tflush panic to sentry\t{\"flush\": true}"), std::string::npos) << out.Text();
    auto evs = events(2);
    EXPECT_EQ(evs[0]["level"], "fatal");
    EXPECT_EQ(evs[0]["message"]["formatted"], "reqursion deep");
    EXPECT_EQ(evs[1]["exception"]["values"][0]["value"], "an error value");
}

TEST_F(Reporting, CapturePanicLetsThePanicPassWhenDisabled) {
    config::Instance().Sentry.Enabled = false;
    testing::CaptureFd out(STDOUT_FILENO);
    EXPECT_THROW(WithCapturePanic([] { throw base::Panic("boom"); }), base::Panic);
    out.Restore();
    EXPECT_EQ(out.Text(), "");
    // The flush comes first so that an empty collector means nothing was sent, not that something
    // is still queued.
    EXPECT_TRUE(Flush(milliseconds(10000)));
    EXPECT_TRUE(fc_.Requests().empty());
    EXPECT_EQ(WithCapturePanic([] { return 7; }), 7);
}

// Shutdown logs and reports even when no callback is set, which is why two lines and two events
// are expected but only one call.
TEST_F(Reporting, ShutdownLogsReportsThenStops) {
    std::atomic<int> stopped{0};
    testing::CaptureFd out(STDOUT_FILENO);
    SetCallback(nullptr);
    Shutdown("before registration");
    SetCallback([&] { ++stopped; });
    Shutdown("incoming config is broken");
    // The callback refers to the local stopped, so it has to be removed before the test returns.
    SetCallback(nullptr);
    out.Restore();
    EXPECT_EQ(stopped.load(), 1);
    auto lines = testing::Lines(out.Text());
    ASSERT_EQ(lines.size(), 2u) << out.Text();
    EXPECT_NE(lines[1].find("ERROR\tincoming config is broken\t"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"component\": \"shutdownHandler\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("\"error\": \"critical error\""), std::string::npos) << lines[1];
    auto evs = events(2);
    EXPECT_EQ(evs[1]["exception"]["values"][0]["value"], "critical error");
}

// Uses no fixture and so unbinds the hub itself. An empty id tells the caller that nothing was
// sent, and Flush answers false when there is no client to flush.
TEST(ReportingOff, WithoutClientNothingIsSentAndCallersGoOn) {
    CurrentHub()->BindClient(nullptr);
    EXPECT_EQ(CurrentHub()->CaptureException(base::Error("dropped")), "");
    EXPECT_EQ(CurrentHub()->Clone()->CaptureMessage("dropped"), "");
    EXPECT_FALSE(Flush(milliseconds(1)));
}

// A label and a dot must precede the domain, and nothing may follow it. The host with the X guards
// against a dot that matches any character.
TEST(PanelTempHost, OnlyNamesUnderTheDomainMatch) {
    const std::string d(kPanelTempDomain);
    EXPECT_TRUE(IsPanelTempHost("srv1." + d));
    EXPECT_TRUE(IsPanelTempHost("a.b." + d));
    EXPECT_FALSE(IsPanelTempHost(d));
    EXPECT_FALSE(IsPanelTempHost("srv1" + d));
    EXPECT_FALSE(IsPanelTempHost("srv1." + d + ".example.com"));
    EXPECT_FALSE(IsPanelTempHost("srv1.tmpXsorvan.host"));
    EXPECT_FALSE(IsPanelTempHost(""));
}

}  // namespace
}  // namespace sv::sentry
