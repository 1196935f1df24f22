// The whole `stat` process against the fake statistics server and the fake spam-filter controller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "db/db_testing.h"
#include "rspamd/fake_peer.h"
#include "stat/collector.h"
#include "stat/metric_objects.h"
#include "stat_testing.h"
#include "testing/status.h"

namespace sv::stat {
namespace {

using namespace std::chrono_literals;
using stat::testing::WaitUntil;

// The spam-filter client is chosen once per process, so every test here names the same controller socket.
const std::string& ControllerSocket() {
    // Function-local statics are built once, on the first call, with dir before the path derived
    // from it. Both last until the process exits, so the path stays the same while each test gets
    // a fresh dir_.
    static db::testing::TempDir dir;
    static const std::string path = dir.file("rspamd.sock");
    return path;
}

// Every test gets its own directory, log capture and server process. The members are built before
// SetUp runs, so server_.Address() can already be used there, and server_ is destroyed before the
// directory that holds its request log.
class RunCollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The blanks and line ends around these values are deliberate: the tests later expect
        // exactly "zefa-A" and "tok-A" in what is sent. Each temporary stream closes at the end of
        // its statement, so the content is on disk before anything reads it.
        std::ofstream(dir_.file("zefa")) << "zefa-A\n";
        std::ofstream(dir_.file("token")) << "  tok-A \n";
        std::ofstream(dir_.file("license.json")) << R"({"id": "lic-A"})";
        auto& cfg = config::Instance();
        cfg.Environment = {};
        cfg.Environment.ZEFAFile = dir_.file("zefa");
        cfg.Environment.ZEFATokenFile = dir_.file("token");
        cfg.Environment.LicenseFile = dir_.file("license.json");
        cfg.Environment.IncomingConfigFile = dir_.file("incoming.json");
        cfg.Stat = {};
        cfg.Stat.StatServer = server_.Address().substr(std::string("http://").size());
        cfg.Stat.Insecure = true;
        cfg.Stat.PushInterval = 1s;
        cfg.Stat.RspamdCtlAddress = "http://rspamd.test";
        cfg.Stat.RspamdSocketAddress = ControllerSocket();
    }
    // The source and the config are process-wide. Without this reset, a failing source set by one
    // test would still be in force in the next, which expects the state to come from the manager.
    void TearDown() override {
        SetIncomingStateSource({});
        config::Instance().Stat = {};
        config::Instance().Environment = {};
    }

    // Reads the server's log afresh on each call, which lets WaitUntil poll it while the server is
    // still writing. An empty metric keeps every request; otherwise the path must match exactly,
    // so SV_ZQ_RSPAMD_STAT does not also pick up SV_ZQ_RSPAMD_INCOMING_STAT.
    std::vector<sv::testing::FakeRequest> Posts(const std::string& metric = "") const {
        std::vector<sv::testing::FakeRequest> out;
        for (auto& r : sv::testing::ReadRequestLog(log_path_)) {
            if (metric.empty() || r.path == "/api/v2/send-message/" + metric) out.push_back(std::move(r));
        }
        return out;
    }

    db::testing::LogCapture log_;
    db::testing::TempDir dir_;
    // Must stay between dir_ and server_: members are initialized in declaration order, this path
    // needs the directory, and the server is started with this path.
    std::string log_path_ = dir_.file("stat-requests.jsonl");
    sv::testing::FakeProcess server_{{sv::testing::Python(), sv::testing::FakesDir() + "/stat_server.py", "--log",
                                      log_path_, "--exit-on-stdin-eof"}};
};

TEST_F(RunCollectorTest, PushesAPICallsWithTheToken) {
    SetIncomingStateSource([]() -> base::Result<std::string> {
        return base::Fail(base::Error("open /etc/sv/incoming.json: no such file or directory"));
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The lambda takes no stop token, so the stop request made by the jthread destructor does not
    // reach RunCollector. Only cancelling the context ends the thread and lets the join return.
    std::jthread run([ctx = ctx] { RunCollector(ctx); });
    testing::CancelOnExit guard{cancel};
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("start statistic collector"); }));  // the identifiers are read
    APICallsMetric().AddSample({.Endpoint = "/health", .UserName = "root", .Method = "GET", .StatusCode = 200});

    ASSERT_TRUE(WaitUntil([&] { return !Posts("SV_ZQ_API_CALLS").empty(); }));
    // The failed collection is a separate event from the push awaited above. Waiting for it before
    // cancelling also makes the [0] on its log lines below valid.
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("error getting payload"); }));
    cancel();
    // Joined before the log is examined, so that the lines written during shutdown are all there.
    run.join();

    const auto p = Posts("SV_ZQ_API_CALLS")[0];
    EXPECT_EQ(p.Header("X-Auth"), "tok-A");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    // rfind with position 0 can match only at the start, so this is a prefix check. The body is
    // compared in two pieces because the version value between them is not fixed by the test.
    EXPECT_EQ(p.body.rfind(R"({"method":"SV_ZQ_API_CALLS","payload":[{"sv_ver":)", 0), 0u) << p.body;
    EXPECT_NE(p.body.find(R"("server_id":"lic-A","zefa":"zefa-A","endpoint":"/health","user_name":"root")"),
              std::string::npos)
        << p.body;

    // No controller: the counters fail every collection, and the incoming kind is not asked at all.
    EXPECT_TRUE(Posts("SV_ZQ_RSPAMD_STAT").empty());
    EXPECT_TRUE(Posts("SV_ZQ_RSPAMD_INCOMING_STAT").empty());
    auto payloadErr = log_.WithMessage("error getting payload")[0];
    EXPECT_NE(payloadErr.find(R"("error": "failed to build rspamd stat request: )"), std::string::npos) << payloadErr;
    auto incomingErr = log_.WithMessage("failed to get incoming config while init metrics");
    // Exactly one line, as the state is asked for while the metrics are set up and not again at
    // each interval.
    ASSERT_EQ(incomingErr.size(), 1u);
    EXPECT_NE(incomingErr[0].find("open /etc/sv/incoming.json: no such file or directory"), std::string::npos);

    auto starting = log_.WithMessage("Starting collector");
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_NE(starting[0].find(R"("zefaFile": ")" + dir_.file("zefa") + R"(", "licenseIdFile": ")" +
                               dir_.file("license.json") + "\""),
              std::string::npos)
        << starting[0];
    auto start = log_.WithMessage("start statistic collector");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].find(R"("interval": "1s")"), std::string::npos) << start[0];
    const std::string text = log_.Text();
    const auto stopped = text.find("context is done, collector stopped");
    ASSERT_NE(stopped, std::string::npos);
    // The search starts at the offset of the collector's line, so this checks the order too: the
    // worker stops after the collector.
    EXPECT_NE(text.find("worker stopped", stopped), std::string::npos);
    EXPECT_FALSE(log_.Has("error waiting for pusher"));
}

TEST_F(RunCollectorTest, StoresIncomingStatisticsWhenEnabled) {
    config::StorageConfig storage;
    storage.RootDir = dir_.file("storage");
    storage.QuarantineIndexName = "quarantine.db";
    storage.ActivityMonitorIndexName = "am.db";
    SV_ASSERT_OK(db::Init(storage));
    const std::string script = dir_.file("rspamd-script.json");
    std::ofstream(script)
        << nlohmann::json{{"GET /sv/in_stat",
                           {{"status", 200},
                            {"body",
                             R"([{"account":"alice","domains":[{"domain":"a.com","reject":3,"no_action":4}]}])"}}}}
               .dump();
    // The script is complete on disk before the controller starts. Being declared ahead of the
    // thread, the controller also outlives it when an assertion leaves the test early.
    sv::testing::FakeProcess controller({sv::testing::Python(), sv::testing::FakesDir() + "/rspamd_fake.py", "--socket",
                                         ControllerSocket(), "--script", script, "--exit-on-stdin-eof"});
    // The state comes from the process's incoming-filtration manager.
    std::ofstream(dir_.file("incoming.json")) << R"({"state": "enabled", "disabled_accounts": ["bob"]})";

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread run([ctx = ctx] { RunCollector(ctx); });
    testing::CancelOnExit guard{cancel};
    // A failed query is dropped and looks like "no rows yet" to the polling below. created_at is
    // reduced to 1 or 0, so no time has to be compared: the scripted answer becomes
    // "alice|a.com|3|4|1".
    const auto rows = [] {
        std::vector<std::string> out;
        (void)db::QuarantineDB().ForEach(
            base::Context::Background(),
            "SELECT account_name, domain_name, reject, no_action, created_at IS NOT NULL "
            "FROM incoming_statistics ORDER BY rowid",
            {}, [&](const db::Row& r) -> base::Status {
                out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3) + "|" + r.Text(4));
                return base::Ok();
            });
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !rows().empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return !Posts("SV_ZQ_RSPAMD_INCOMING_STAT").empty(); }));
    cancel();
    run.join();
    // Looks at the first row only, since a further interval may have stored another before the
    // cancel.
    EXPECT_EQ(rows()[0], "alice|a.com|3|4|1");
    const std::string body = Posts("SV_ZQ_RSPAMD_INCOMING_STAT")[0].body;
    // The payload opens with two brackets here, a list inside the list, where the API calls have
    // one.
    EXPECT_EQ(body.rfind(R"({"method":"SV_ZQ_RSPAMD_INCOMING_STAT","payload":[[{"zq_ver":)", 0), 0u) << body;
    EXPECT_NE(body.find(R"("account_name":"alice","domain_name":"a.com","reject":3,"no_action":4}]]})"),
              std::string::npos)
        << body;
    EXPECT_TRUE(Posts("SV_ZQ_RSPAMD_STAT").empty()) << "all counters zero: nothing to send";
    EXPECT_TRUE(log_.Has("incoming stat saved to database"));
    EXPECT_TRUE(log_.Has("context is done, stopping SaveStatFromChannel"));
    db::Close();
}

TEST_F(RunCollectorTest, WithoutIdentifiersNothingRuns) {
    std::filesystem::remove(dir_.file("token"));
    // RunCollector runs on the test's own thread. If it waited for its context instead of
    // returning, the timeout would end it after 60 seconds and the Done() check below would fail.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    RunCollector(ctx);
    EXPECT_FALSE(ctx.Done()) << "returns on its own";
    auto lines = log_.WithMessage("failed to initialize environment variables");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"error\": \"error initializing storage id: error getting ZEFA: error reading "
                            "ZEFA-token file: open " +
                            dir_.file("token") + ": no such file or directory\""),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(log_.Has("start statistic collector"));
    EXPECT_TRUE(Posts().empty());
}

}  // namespace
}  // namespace sv::stat
