/*
 * Drives the rspamd client against a fake controller listening on a Unix socket. A test scripts
 * answers by method and path, calls the client, and then checks up to four things: the returned
 * value or error text, the requests the fake recorded, the log file and the errors handed to the
 * report callback. Error texts are mostly compared in full, so a change of wording in the client
 * shows up here. The later tests cover a missing socket, time limits, parallel callers, the
 * process-wide client and a malformed address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/os_error.h"
#include "config/config.h"
#include "log/capture.h"
#include "log/log.h"
#include "rspamd/fake_peer.h"
#include "rspamd/rspamd_client.h"
#include "testing/status.h"

namespace sv::rspamd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// One fake controller for the whole suite (a fake takes a while to start); each test starts from a clean log and
// no script, with a client whose log lines and reports it reads.
class RspamdClientTest : public ::testing::Test {
protected:
    // The fake must exist before the first fixture object is built, because each one binds its
    // reference to *shared_ during construction.
    static void SetUpTestSuite() { shared_ = new testing::RspamdFake(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    // The tests compare exact numbers of recorded requests, so those of an earlier test must be
    // gone.
    void SetUp() override { fake.Reset(); }

    std::string Log() {
        // Lines still buffered in the logger would be missing from the file, so they are flushed
        // before it is read.
        logger.Sync();
        return testing::ReadFile(logPath);
    }
    // Writes a mail of at least `size` bytes, made of a 15-byte head and 18-byte lines:
    // Message(10) gives just the head, Message(100) gives 105 bytes. The path is fixed, so a
    // second call in the same test overwrites the first file. Binary mode keeps the line ends as
    // they are.
    std::string Message(size_t size) {
        std::string path = dir.File("message.eml");
        std::string text = "Subject: hi\r\n\r\n";
        while (text.size() < size) text += "line of the body\r\n";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A client for another base address on the same socket. Its reports are dropped, so `reports`
    // says nothing about it.
    client Client(const std::string& address) {
        return client(address, fake.Socket(), logger, [](const base::Error&) {});
    }

    static inline testing::RspamdFake* shared_ = nullptr;
    const testing::RspamdFake& fake = *shared_;
    // The order of the members from here on matters. The log path needs the directory and the
    // logger needs the path. The client's callback uses the mutex and the list, so both are built
    // before it and destroyed after it.
    testing::TempDir dir;
    std::string logPath = dir.File("client.log");
    log::Logger logger = *log::NewLogger("debug", false, {logPath});
    std::mutex mu;
    std::vector<std::string> reports;
    // The callback locks because a report may come from whichever thread is calling the client.
    // The tests read the list without the lock, once the calls have returned.
    client cl{"http://localhost", fake.Socket(), logger.With({log::String("component", "rspamdClient")}),
              [this](const base::Error& e) {
                  std::lock_guard<std::mutex> lock(mu);
                  reports.push_back(e.Text());
              }};
};

TEST_F(RspamdClientTest, SixRequestsGoOutAsTheControllerExpects) {
    // The settings POST and learnham have no entry here and get the fake's default answer. The
    // POST needs that answer to have a status below 300.
    fake.Script({
        {"POST /statreset",
         {{"body", R"({"actions":{"add_header":1,"greylist":2,"no action":3,"reject":4,"rewrite subject":5,)"
                   R"("soft reject":6,"extra":7},"uptime":3600})"}}},
        {"GET /history", {{"body", R"([{"unix_time":10,"id":"m1","action":"reject","score":15.5,"size":100}])"}}},
        {"GET /sv/in_stat",
         {{"body", R"([{"account":"alice","domains":[{"domain":"a.test","reject":2,"no_action":5}]},)"
                   R"({"account":"bob","domains":null}])"}}},
        {"GET /plugins/sv/attachment_filter", {{"body", R"({"allow_windows_executable_attachments":true})"}}},
    });
    const std::string file = Message(100 * 1024);
    base::Context ctx;

    auto reset = cl.StatReset();
    SV_ASSERT_OK(reset);
    // The six counters print in a fixed order, followed by the uptime. The unknown key "extra" is
    // ignored and does not fail the decoding.
    EXPECT_EQ(reset->String(), "{{1 2 3 4 5 6} 3600}");
    auto history = cl.GetHistory();
    SV_ASSERT_OK(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].ID, "m1");
    EXPECT_EQ((*history)[0].Score, 15.5);
    auto incoming = cl.GetIncomingStats(ctx);
    SV_ASSERT_OK(incoming);
    ASSERT_EQ(incoming->size(), 2u);
    EXPECT_EQ((*incoming)[0], (stat::RspamdIncomingStatResp{"alice", {{"a.test", 2, 5}}}));
    // A null domain list is accepted and becomes an empty one.
    EXPECT_TRUE((*incoming)[1].Domains.empty());
    auto settings = cl.GetFilteringSettings(ctx);
    SV_ASSERT_OK(settings);
    EXPECT_TRUE(settings->AllowWindowsExecutableAttachments);
    SV_ASSERT_OK(cl.PostExecutableAttachmentsFilteringSettings(ctx, true));
    SV_ASSERT_OK(cl.LearnHam(ctx, file));

    struct Want {
        std::string method, path, contentType, body;
    };
    // The calls above run one after another, so the recorded requests can be matched with this
    // list by index. Their order must stay the same as that of the calls.
    const std::vector<Want> want = {
        {"POST", "/statreset", "", ""},
        {"GET", "/history", "", ""},
        {"GET", "/sv/in_stat", "", ""},
        {"GET", "/plugins/sv/attachment_filter", "", ""},
        {"POST", "/plugins/sv/attachment_filter", "application/json",
         R"({"allow_windows_executable_attachments":true})"},
        {"POST", "/learnham", "application/x-www-form-urlencoded", testing::ReadFile(file)},
    };
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].method + " " + want[i].path);
        EXPECT_EQ(seen[i].method, want[i].method);
        EXPECT_EQ(seen[i].path, want[i].path);
        EXPECT_EQ(seen[i].Header("Host"), "localhost");
        // libcurl may add "Expect: 100-continue" to an upload by itself, which would make it wait
        // for an interim answer before sending the body.
        EXPECT_FALSE(seen[i].Has("Expect"));
        EXPECT_EQ(seen[i].Header("Content-Type"), want[i].contentType);
        EXPECT_EQ(seen[i].body, want[i].body);
        // Bodies go as a stream of unknown length; a POST without one says so.
        EXPECT_EQ(seen[i].chunked, !want[i].body.empty());
        const bool emptyPost = want[i].method == "POST" && want[i].body.empty();
        // An empty string stands for a request without the header. That holds for the GETs and for
        // the chunked POSTs; only the bodiless /statreset carries "0".
        EXPECT_EQ(seen[i].Header("Content-Length"), emptyPost ? "0" : "");
    }

    std::string log = Log();
    EXPECT_THAT(log, HasSubstr(R"("method": "POST", "endpoint": "http://localhost/statreset")"));
    EXPECT_THAT(log, HasSubstr("raw result"));
    // The component comes from the logger the client was given, so this also shows that learnham
    // logs through that logger.
    EXPECT_THAT(log, HasSubstr(R"("component": "rspamdClient", "fullPath": ")" + file + R"(", "statusCode": 200)"));
    // learnham has no "running request" line of its own.
    EXPECT_THAT(log, Not(HasSubstr("http://localhost/learnham")));
    // The scripted counters are small, so StatReset has nothing abnormal to report.
    EXPECT_TRUE(reports.empty());
}

TEST_F(RspamdClientTest, StatusAbove299FailsEveryOperationButLearnHam) {
    base::Context ctx;
    const std::string file = Message(10);
    struct Case {
        int status;
        std::string body;
        std::string suffix;  // "" for success
    };
    // The limit lies between 299 and 300. The error text gains the controller's message only when
    // the body is a JSON object with a string under "error": 404 shows "{path not found}", while
    // plain text or the number 5 leaves the status alone.
    const std::vector<Case> cases = {
        {299, "", ""},
        {300, R"({"error":"moved"})", " request to rspamd finished with status code 300, error: {moved}"},
        {500, "internal failure", " request to rspamd finished with status code 500"},
        {404, R"({"error":"path not found","extra":1})",
         " request to rspamd finished with status code 404, error: {path not found}"},
        {503, R"({"error":5})", " request to rspamd finished with status code 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // 299 carries the bodies each operation decodes.
        auto body = [&](const std::string& ok) { return c.status == 299 ? ok : c.body; };
        // The settings entry names no method, so it answers both the GET and the POST. learnham
        // gets the case's own body even for 299, as its result does not depend on it.
        fake.Script({
            {"POST /statreset", {{"status", c.status}, {"body", body(R"({"actions":{},"uptime":1})")}}},
            {"GET /history", {{"status", c.status}, {"body", body("[]")}}},
            {"GET /sv/in_stat", {{"status", c.status}, {"body", body("[]")}}},
            {"/plugins/sv/attachment_filter", {{"status", c.status}, {"body", body("{}")}}},
            {"POST /learnham", {{"status", c.status}, {"body", c.body}}},
        });
        auto expect = [&](const std::optional<base::Error>& err, const std::string& request) {
            if (c.suffix.empty()) {
                EXPECT_FALSE(err) << err->Text();
            } else {
                // ASSERT_TRUE leaves only this lambda, which is enough to keep the next line from
                // reading an absent error. The remaining operations are still checked.
                ASSERT_TRUE(err) << request;
                EXPECT_EQ(err->Text(), request + c.suffix);
            }
        };
        // The operations return results of different types, so this reduces each one to its
        // optional error.
        auto errOf = [](const auto& r) -> std::optional<base::Error> {
            if (r) return std::nullopt;
            return r.error();
        };
        expect(errOf(cl.StatReset()), "POST http://localhost/statreset");
        expect(errOf(cl.GetHistory()), "GET http://localhost/history");
        expect(errOf(cl.GetIncomingStats(ctx)), "GET http://localhost/sv/in_stat");
        expect(errOf(cl.GetFilteringSettings(ctx)), "GET http://localhost/plugins/sv/attachment_filter");
        expect(errOf(cl.PostExecutableAttachmentsFilteringSettings(ctx, false)),
               "POST http://localhost/plugins/sv/attachment_filter");
        SV_EXPECT_OK(cl.LearnHam(ctx, file)) << "learnham only logs the status";
    }
}

TEST_F(RspamdClientTest, LearnHamTakesAnyAnswerOfTheController) {
    base::Context ctx;
    const std::string file = Message(4096);
    // libcurl takes status lines up to 100 KiB.
    const std::string longReason(64 * 1024, 'r');
    struct Case {
        std::string name;
        json answer;
    };
    // LearnHam succeeds whenever an answer arrives at all. The 204 carries a body that HTTP does
    // not allow, and the 64 KiB reason phrase stays within what libcurl accepts.
    const std::vector<Case> cases = {
        {"already learned",
         {{"status", 208},
          {"reason", "Already Reported"},
          {"body", R"({"error":"<m1> has been already learned as ham, ignore it"})"}}},
        {"no content with a reason and a body",
         {{"status", 204}, {"reason", "Cannot learn: message is too short"}, {"body", "a body a 204 must not have"}}},
        {"long reason phrase", {{"status", 400}, {"reason", longReason}, {"body", "{}"}}},
        {"server error", {{"status", 500}, {"body", "boom"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.Script({{"POST /learnham", c.answer}});
        auto st = cl.LearnHam(ctx, file);
        SV_EXPECT_OK(st);
        // The log grows over the whole test, so this check works only because the four statuses
        // differ. A repeated status would match the line of the earlier case.
        EXPECT_THAT(Log(), HasSubstr(R"("statusCode": )" + std::to_string(c.answer["status"].get<int>())));
    }
    auto seen = fake.Requests();
    // A new script does not clear the recorded requests, so all four cases are still there. One
    // request each also rules out a retry after 400 or 500.
    ASSERT_EQ(seen.size(), cases.size());
    for (const auto& r : seen) EXPECT_EQ(r.body, testing::ReadFile(file));
}

TEST_F(RspamdClientTest, LearnHamOfAMissingFileSendsNothing) {
    const std::string missing = dir.File("gone.eml");
    auto st = cl.LearnHam(base::Context(), missing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to open file at LearnHam method: open " + missing + ": no such file or directory");
    // The cause must survive the wrapping, so that a caller can recognise a missing file without
    // comparing texts.
    EXPECT_TRUE(base::IsNotExist(st.error()));
    EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(RspamdClientTest, StatResetReportsAbnormalCountersAndStillAnswers) {
    struct Case {
        int64_t noAction, reject;
        bool reported;
    };
    // A counter is abnormal only above 100000, and either one is enough: 100000 in both passes,
    // while 100001 in one is reported.
    const std::vector<Case> cases = {{100000, 100000, false}, {100001, 0, true}, {0, 100001, true}, {5, 7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.noAction) + "/" + std::to_string(c.reject));
        std::string body =
            json{{"actions", {{"no action", c.noAction}, {"reject", c.reject}}}, {"uptime", 3600}}.dump();
        fake.Script({{"POST /statreset", {{"body", body}}}});
        // The list is shared by all cases and has to be emptied for the count of one report below
        // to hold.
        reports.clear();
        auto resp = cl.StatReset();
        SV_ASSERT_OK(resp);
        EXPECT_EQ(resp->Actions.NoActionint, c.noAction);
        EXPECT_EQ(resp->Actions.Reject, c.reject);
        if (!c.reported) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        // The report carries both the decoded counters and the body as received. The answer itself
        // is still returned to the caller as a success.
        EXPECT_EQ(reports[0], "abnormal stat value, statResetResp: " + resp->String() + ", rawData: " + body + ", ");
    }
    // Reports leave no log line behind.
    EXPECT_THAT(Log(), Not(HasSubstr("abnormal")));
}

TEST_F(RspamdClientTest, UndecodableAnswers) {
    base::Context ctx;
    // Four ways to fail under a good status: no JSON at all, an object in place of a list, a
    // number in place of a string, and an empty body. The first two errors name their operation,
    // the other two share one general text.
    fake.Script({
        {"POST /statreset", {{"body", "oops"}}},
        {"GET /history", {{"body", "{}"}}},
        {"GET /sv/in_stat", {{"body", R"([{"account":1}])"}}},
        {"GET /plugins/sv/attachment_filter", {{"body", ""}}},
    });
    auto reset = cl.StatReset();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().Text(),
              "error unmarshalling 'statreset' body: invalid character 'o' looking for beginning of value");
    // The decoder's error stays attached as the cause and is not just copied into the text.
    ASSERT_NE(reset.error().Cause(), nullptr);
    auto history = cl.GetHistory();
    ASSERT_FALSE(history);
    EXPECT_THAT(history.error().Text(), HasSubstr("error unmarshalling 'history' body: json: cannot unmarshal object"));
    auto incoming = cl.GetIncomingStats(ctx);
    ASSERT_FALSE(incoming);
    EXPECT_THAT(incoming.error().Text(), HasSubstr("failed to decode response body: json: cannot unmarshal number"));
    auto settings = cl.GetFilteringSettings(ctx);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().Text(), "failed to decode response body: unexpected end of JSON input");
}

TEST_F(RspamdClientTest, BodyThatBreaksOff) {
    // The answer announces 100 bytes but carries only 7. The error must be about reading the body,
    // not about the broken JSON that did arrive.
    fake.Script({{"GET /history", {{"body", "[{\"id\":"}, {"length", 100}}}});
    auto history = cl.GetHistory();
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error().Text(), "GET http://localhost/history, failed to read body: unexpected EOF");
}

TEST_F(RspamdClientTest, EmptyCountsOnlyTheActions) {
    fake.Script({{"POST /statreset", {{"body", R"({"actions":{"no action":0},"uptime":86400})"}}}});
    auto resp = cl.StatReset();
    SV_ASSERT_OK(resp);
    // An uptime of 86400 does not count: a response is empty when its action counters are all
    // zero.
    EXPECT_TRUE(resp->Empty());
    EXPECT_EQ(resp->Uptime, 86400);
}

TEST_F(RspamdClientTest, BaseURLWithTrailingSlashDoublesIt) {
    fake.Script({{"POST //statreset", {{"body", "{}"}}}});
    auto resp = Client("http://rspamd.local/").StatReset();
    SV_ASSERT_OK(resp);
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "//statreset");
    EXPECT_EQ(seen[0].Header("Host"), "rspamd.local");
}

// A plain TEST that does without the fixture, since it needs no fake controller: the connection
// fails before any HTTP is exchanged.
TEST(RspamdClientAbsentTest, AbsentSocket) {
    testing::TempDir dir;
    const std::string sock = dir.File("absent.sock");
    client cl("http://localhost", sock, log::Instance(), [](const base::Error&) {});
    base::Context ctx;
    // Builds the expected text, in which the method appears twice: in capitals from the client,
    // then as "Get" or "Post" in the transport's part.
    auto dial = [&](const std::string& method, const std::string& url) {
        std::string title = method == "GET" ? "Get" : "Post";
        return method + " " + url + " request failed: " + title + " \"" + url + "\": dial unix " + sock +
               ": connect: no such file or directory";
    };
    // error() is taken without a check first, so each of these calls has to fail for the test to
    // be valid.
    EXPECT_EQ(cl.StatReset().error().Text(), dial("POST", "http://localhost/statreset"));
    EXPECT_EQ(cl.GetHistory().error().Text(), dial("GET", "http://localhost/history"));
    EXPECT_EQ(cl.GetIncomingStats(ctx).error().Text(), dial("GET", "http://localhost/sv/in_stat"));
    EXPECT_EQ(cl.GetFilteringSettings(ctx).error().Text(),
              dial("GET", "http://localhost/plugins/sv/attachment_filter"));
    EXPECT_EQ(cl.PostExecutableAttachmentsFilteringSettings(ctx, true).error().Text(),
              dial("POST", "http://localhost/plugins/sv/attachment_filter"));

    const std::string file = dir.File("m.eml");
    std::ofstream(file) << "Subject: x\n\nbody\n";
    auto st = cl.LearnHam(ctx, file);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to get response from /learnham endpoint: Post \"http://localhost/learnham\": "
              "dial unix " +
                  sock + ": connect: no such file or directory");
    // A missing socket satisfies IsNotExist just as a missing mail file does. Only the text tells
    // a caller which of the two is absent.
    EXPECT_TRUE(base::IsNotExist(st.error()));
}

TEST_F(RspamdClientTest, CallersContextEndsTheRequest) {
    // The answer comes after 3 seconds, far beyond the 200 ms of the caller's context but within
    // the client's own limit. The error therefore lacks the "Client.Timeout" part that the
    // client's limit adds.
    fake.Script({{"GET /sv/in_stat", {{"body", "[]"}, {"delay", 3}}}});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto resp = cl.GetIncomingStats(ctx);
    cancel();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(),
              "GET http://localhost/sv/in_stat request failed: Get \"http://localhost/sv/in_stat\": context deadline "
              "exceeded");
}

TEST_F(RspamdClientTest, RequestsStopAtFiveSecondsButLearnHamWaitsLonger) {
    // A delay of 6 seconds lies just past the five-second limit of StatReset, and LearnHam has to
    // outlast it.
    fake.Script({
        {"POST /statreset", {{"body", R"({"actions":{}})"}, {"delay", 6}}},
        {"POST /learnham", {{"status", 200}, {"delay", 6}}},
    });
    const std::string file = Message(100);
    // Both at once, so the test waits about six seconds in all.
    base::Status learned;
    std::thread learner([&] { learned = cl.LearnHam(base::Context(), file); });
    auto started = std::chrono::steady_clock::now();
    auto reset = cl.StatReset();
    auto took = std::chrono::steady_clock::now() - started;
    // The join comes before the first ASSERT: a failing one returns from the test, and destroying
    // a thread that is still joinable ends the process. It also makes `learned` ready to read.
    learner.join();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().Text(),
              "POST http://localhost/statreset request failed: Post \"http://localhost/statreset\": context deadline "
              "exceeded (Client.Timeout exceeded while awaiting headers)");
    // The lower bound shows that the request really waited for its limit. It leaves 100 ms for
    // timer inaccuracy.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    SV_EXPECT_OK(learned);
}

TEST_F(RspamdClientTest, ManyCallersAtOnce) {
    const std::string file = Message(20000);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Threads 0 and 3 reset the statistics and the other four send the mail, each four times
    // through the same client. That makes 8 resets and 16 uploads, 24 requests in all.
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 4; ++k) {
                // No script is set, so StatReset relies on the fake's default answer being one it
                // can decode.
                bool ok = i % 3 == 0 ? cl.StatReset().has_value() : cl.LearnHam(base::Context(), file).has_value();
                if (!ok) failures++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), 24u);
    int learned = 0;
    for (const auto& r : seen) {
        if (r.path != "/learnham") continue;
        ++learned;
        // Each upload must arrive complete and unmixed, even though several threads send through
        // one client.
        EXPECT_EQ(r.body, testing::ReadFile(file));
    }
    EXPECT_EQ(learned, 16);
}

TEST_F(RspamdClientTest, ProcessWideClientFollowsTheConfigurationOfItsFirstUse) {
    // NewClient keeps the client it builds on its first call, so this must be the first call in
    // the process. An earlier one would have fixed other addresses. The changed configuration
    // stays in place after the test.
    auto& cfg = config::Instance();
    cfg.Stat.RspamdCtlAddress = "http://rspamd.test";
    cfg.Stat.RspamdSocketAddress = fake.Socket();
    auto first = NewClient();
    ASSERT_NE(dynamic_cast<client*>(first.get()), nullptr) << "the substitutes are off in this build";
    cfg.Stat.RspamdSocketAddress = dir.File("elsewhere.sock");
    // The new socket address has no effect: the same object comes back, and the request below
    // still reaches the fake.
    EXPECT_EQ(NewClient().get(), first.get());
    auto resp = NewClient()->StatReset();
    SV_ASSERT_OK(resp);
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Host"), "rspamd.test");
}

TEST_F(RspamdClientTest, BrokenURLIsRefusedBeforeSending) {
    // The escape ends at the "h" because that is not a hex digit. A host part starting with a to f
    // would be swallowed into it and change the byte.
    auto broken = Client("http://local\x01host");
    auto reset = broken.StatReset();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().Text(),
              "faield to build POST request: parse \"http://local\\x01host/statreset\": net/url: invalid control "
              "character in URL");
    // The mail file exists, so only the address can make this call fail.
    auto st = broken.LearnHam(base::Context(), Message(10));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("failed to construct a NewRequestWithContext: parse "));
    EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace sv::rspamd
