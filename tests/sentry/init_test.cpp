// Init sets the process client up once, so each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "log/capture.h"
#include "sentry/fake_collector.h"
#include "sentry/local_ip.h"
#include "sentry/sentry.h"
#include "version/packages.h"
#include "version/version.h"

namespace sv::sentry {
namespace {

using std::chrono::milliseconds;
using testing::FakeCollector;

testing::ChildResult initAndReport(bool enabled, const std::string& dsn, const std::string& environment,
                                   bool debug = false) {
    return testing::RunInChild([&] {
        log::InitLogger("debug", false, {"stdout"});
        Init(enabled, dsn, debug, environment);
        LogErrorAndCaptureException(log::Instance(), "report me", base::Error("the error"));
        Flush(milliseconds(10000));
    });
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    gethostname(buf, sizeof buf);
    return buf;
}

TEST(Init, DisabledSetsNothingUpButStillLogs) {
    FakeCollector fc;
    auto r = initAndReport(false, fc.Dsn(), "");
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_NE(r.out.find("DEBUG\tsentry disabled\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR\treport me\t{\"error\": \"the error\"}"), std::string::npos) << r.out;
    EXPECT_TRUE(fc.Requests().empty());
}

TEST(Init, EnabledReportsWithDefaultsOfTheProcess) {
    FakeCollector fc;
    auto r = initAndReport(true, fc.Dsn("thekey"), "", true);
    EXPECT_EQ(r.ExitCode(), 0);
    ASSERT_TRUE(fc.WaitFor(1));
    auto req = fc.Requests().at(0);
    EXPECT_NE(req.headers.at("x-sentry-auth").find("sentry_key=thekey"), std::string::npos);
    EXPECT_EQ(req.target, "/api/42/envelope/");
    auto ev = req.Event();
    EXPECT_EQ(ev["environment"], "dev");
    // No product version is loaded in this process: the build version stands in.
    EXPECT_EQ(ev["release"], "2.0.2-1");
    EXPECT_EQ(ev["server_name"], hostName());
    EXPECT_EQ(ev["tags"]["full_version"], version::Full());
    auto ip = GetLocalIP();
    EXPECT_EQ(ev["tags"]["ip_address"], ip ? *ip : "");
    EXPECT_EQ(ev["exception"]["values"][0]["value"], "the error");
    // The key is never logged, not even by the client's debug output.
    EXPECT_NE(r.err.find("[Sentry] "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("thekey"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("thekey"), std::string::npos) << r.err;
}

TEST(Init, EnvironmentAndProductVersionAreUsedWhenSet) {
    FakeCollector fc;
    auto r = testing::RunInChild([&] {
        version::SetToolRunner([](std::string_view) -> base::Result<std::string> { return "sorvan:3.1.4:2.el9\n"; });
        version::ReloadPkgVersions();
        Init(true, fc.Dsn(), false, "staging");
        CurrentHub()->CaptureMessage("hello");
        Flush(milliseconds(10000));
    });
    EXPECT_EQ(r.ExitCode(), 0);
    ASSERT_TRUE(fc.WaitFor(1));
    auto ev = fc.Requests().at(0).Event();
    EXPECT_EQ(ev["environment"], "staging");
    EXPECT_EQ(ev["release"], "3.1.4-2");
    EXPECT_EQ(ev["message"]["formatted"], "hello");
}

TEST(Init, ABadDsnLeavesReportingOffWithoutShowingIt) {
    auto r = initAndReport(true, "https://verysecret@/1", "");
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_NE(r.out.find("ERROR\tfailed to initialize sentry\t{\"error\": \"invalid dsn: missing host\"}"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("verysecret"), std::string::npos);
}

TEST(Init, SecondCallChangesNothing) {
    FakeCollector first, second;
    auto r = testing::RunInChild([&] {
        Init(true, first.Dsn(), false, "");
        Init(true, second.Dsn(), false, "");
        CurrentHub()->CaptureMessage("once");
        Flush(milliseconds(10000));
    });
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_TRUE(first.WaitFor(1));
    EXPECT_TRUE(second.Requests().empty());
}

TEST(Init, ReportsAFailedProductVersionLoadOnceSetUp) {
    FakeCollector fc;
    auto r = testing::RunInChild([&] {
        version::SetToolRunner(
            [](std::string_view) -> base::Result<std::string> { return base::Fail(base::Error("tool broke")); });
        Init(true, fc.Dsn(), false, "");
        version::ReloadPkgVersions();
        Flush(milliseconds(10000));
    });
    EXPECT_EQ(r.ExitCode(), 0);
    ASSERT_TRUE(fc.WaitFor(1));
    auto values = fc.Requests().at(0).Event()["exception"]["values"];
    EXPECT_EQ(values.back()["value"], "failed to build Sorvan: tool broke");
}

TEST(Fatal, FlushesLogsAndExitsOne) {
    FakeCollector fc;
    auto r = testing::RunInChild([&] {
        Init(true, fc.Dsn(), false, "");
        CurrentHub()->CaptureMessage("before fatal");
        Fatal("failed to init db", base::Error("disk I/O error"));
    });
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_NE(r.out.find("FATAL\tfailed to init db\t{\"error\": \"disk I/O error\"}"), std::string::npos) << r.out;
    // What was queued before went out first.
    EXPECT_EQ(fc.Requests().size(), 1u);
}

TEST(Fatal, WithoutErrorHasNoField) {
    auto r = testing::RunInChild([] { Fatal("stop now", std::nullopt); });
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_TRUE(r.out.ends_with("FATAL\tstop now\n")) << r.out;
}

TEST(Fatal, ABlackHoledEndpointDelaysItOnlyByTheFlush) {
    FakeCollector fc(FakeCollector::Mode::BlackHole);
    auto r = testing::RunInChild([&] {
        Init(true, fc.Dsn(), false, "");
        CurrentHub()->CaptureMessage("never answered");
        Fatal("giving up", std::nullopt);  // waits at most 5 s for the stuck send, then exits
    });
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_NE(r.out.find("FATAL\tgiving up"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sv::sentry
