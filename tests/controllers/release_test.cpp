// Releasing held messages against the fake MTA, the fake spam-filter controller and the fake Ostrel node.
#include <stdlib.h>

#include <future>
#include <thread>

#include "base/time_format.h"
#include "config/config.h"
#include "controllers_testing.h"
#include "exim/default_exim.h"
#include "rspamd/fake_peer.h"
#include "rspamd/rspamd_client.h"
#include "testing/status.h"

namespace sv::controllers::testing {
namespace {

using models::testing::Count;
using models::testing::Exec;
using models::testing::Rows;
using sv::testing::FakeProcess;
using sv::testing::FakeRequest;
using sv::testing::FakesDir;
using sv::testing::Python;

// The Ostrel node fake on TCP, with its request log and answer script.
class OstrelFake {
public:
    // Members are initialised in the order they are declared, whatever the order written here, so
    // the directory and both paths exist before the process is started with them.
    OstrelFake()
        : log_(dir_.File("requests.jsonl")),
          script_(dir_.File("script.json")),
          proc_({Python(), FakesDir() + "/ostrel_fake.py", "--log", log_, "--script", script_, "--exit-on-stdin-eof"}) {
    }
    std::string URL() const { return proc_.Address() + "/api/v1/released"; }
    void Script(const nlohmann::json& script) const { sv::testing::WriteScript(script_, script); }
    // Gives the whole log since the fake started, including requests of earlier tests. Callers
    // skip the old ones by a count taken in SetUp.
    std::vector<FakeRequest> Requests() const { return sv::testing::ReadRequestLog(log_); }

private:
    // Keep this order: the paths are built from dir_, and proc_ takes the paths as arguments.
    // Destruction runs in reverse, so the process object goes before the directory it writes to.
    sv::testing::TempDir dir_;
    std::string log_, script_;
    FakeProcess proc_;
};

// One recorded run of the fake MTA. A run that has not ended carries an end of 1e18, and stdinData
// stays empty when the record names no stdin file.
struct EximRun {
    std::vector<std::string> argv;
    double start = 0, end = 0;
    std::string stdinData;
};

// What the fake MTA recorded, in start order.
std::vector<EximRun> EximRuns(const std::string& dir) {
    std::vector<EximRun> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // The directory can hold other files beside the records. The stdin text is one of them and
        // is reached through the path in its record.
        if (e.path().extension() != ".json") continue;
        auto j = nlohmann::json::parse(sv::testing::ReadFile(e.path()));
        EximRun r;
        r.argv = j["argv"].get<std::vector<std::string>>();
        r.start = j["start"];
        // A null end means the process was still running when the record was read. The huge value
        // keeps it open in MaxConcurrent until after all finished runs.
        r.end = j["end"].is_null() ? 1e18 : j["end"].get<double>();
        if (j["stdin_file"].is_string()) r.stdinData = sv::testing::ReadFile(j["stdin_file"].get<std::string>());
        out.push_back(std::move(r));
    }
    // directory_iterator promises no order, so the start order has to be made here.
    std::sort(out.begin(), out.end(), [](const EximRun& a, const EximRun& b) { return a.start < b.start; });
    return out;
}

// Sweeps over start and end events and keeps the highest running sum. For runs 0-2, 1-3 and 2-4
// the sum goes 1, 2, 1, 2, 1, 0, so the result is 2. No runs give 0.
int MaxConcurrent(const std::vector<EximRun>& runs) {
    std::vector<std::pair<double, int>> events;
    for (const auto& r : runs) {
        events.emplace_back(r.start, 1);
        events.emplace_back(r.end, -1);
    }
    // Pairs compare by time and then by the second value, so at equal times an end (-1) comes
    // before a start (+1). A run that starts the moment another ends does not count as overlapping
    // it.
    std::sort(events.begin(), events.end());
    int best = 0, cur = 0;
    for (const auto& [t, d] : events) best = std::max(best, cur += d);
    return best;
}

// (code, value) containers of an Ostrel stream; empty on a malformed one.
std::vector<std::pair<uint8_t, std::string>> ParseStream(const std::string& data, uint8_t& version) {
    std::vector<std::pair<uint8_t, std::string>> out;
    // The header is three fixed bytes and one version byte. With a bad header version is left as
    // the caller set it, while a fault further on leaves it already filled. A stream of only the
    // header also gives an empty result, so callers that expect containers must check for that.
    if (data.size() < 4 || data.substr(0, 3) != "\xEA\xFF\xE6") return {};
    version = static_cast<uint8_t>(data[3]);
    size_t pos = 4;
    while (pos < data.size()) {
        // Each container starts with five bytes: the code and a four-byte length. A cut-off head
        // discards what was parsed so far too, so a caller never sees half a stream.
        if (pos + 5 > data.size()) return {};
        uint8_t code = static_cast<uint8_t>(data[pos]);
        uint32_t n = 0;
        // The length is big-endian. The bytes 00 00 01 02 give 1 * 256 + 2 = 258. The cast to
        // uint8_t stops a char above 0x7F from being sign-extended into the higher bits.
        for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<uint8_t>(data[pos + i]);
        pos += 5;
        if (pos + n > data.size()) return {};
        out.emplace_back(code, data.substr(pos, n));
        pos += n;
    }
    return out;
}

// "X-Sorvan-Quarantine-Action: released by <doer>; Mon, 02 Jan 2006 15:04:05 -0700\n"
bool IsReleasedLine(const std::string& line, const std::string& doer) {
    const std::string prefix = "X-Sorvan-Quarantine-Action: released by " + doer + "; ";
    if (line.rfind(prefix, 0) != 0) return false;
    const std::string date = line.substr(prefix.size());
    // "Www, DD Mmm YYYY HH:MM:SS +ZZZZ\n": letters, digits and separators at fixed places.
    const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 +0000\n";
    // Equal length is what makes the fixed offsets below valid: substr(8, 3) for the month and
    // date[i] for each place in the shape.
    if (date.size() != shape.size()) return false;
    static const std::vector<std::string> days = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The weekday and month are looked up by name because the loop below does not check letters.
    // Only the form is tested, not whether the weekday fits the date.
    if (std::find(days.begin(), days.end(), date.substr(0, 3)) == days.end()) return false;
    if (std::find(months.begin(), months.end(), date.substr(8, 3)) == months.end()) return false;
    // The places marked A or a in the shape match no branch and were covered by the two lookups. A
    // + in the shape accepts either sign, so the check holds in time zones on both sides of UTC.
    for (size_t i = 0; i < shape.size(); ++i) {
        const char want = shape[i], got = date[i];
        if (want == '0' && !std::isdigit(static_cast<unsigned char>(got))) return false;
        if (want == '+' && got != '+' && got != '-') return false;
        if ((want == ' ' || want == ',' || want == ':' || want == '\n') && got != want) return false;
    }
    return true;
}

// Runs the controller with the exim and rspamd client types, but points them at the fakes. Deps
// swaps in the clients, Hold puts a message into quarantine, and LearnHams and NodePosts show what
// the current test caused.
class ReleaseTest : public ControllerTest {
protected:
    // The fakes serve the whole suite; each test sees only the requests made after its start.
    static void SetUpTestSuite() {
        // Both pointers must be set before the first fixture object is built, since its reference
        // members dereference them during construction.
        rspamdFake_ = new sv::testing::RspamdFake();
        nodeFake_ = new OstrelFake();
    }
    static void TearDownTestSuite() {
        delete rspamdFake_;
        delete nodeFake_;
        rspamdFake_ = nullptr;
        nodeFake_ = nullptr;
    }

    void SetUp() override {
        // Puts the answers back to the default, because a script written by one test would
        // otherwise still be in force in the next.
        rspamd_.Script(nlohmann::json::object());
        node_.Script(nlohmann::json::object());
        // The request logs only grow during the suite. Their present length marks where this
        // test's requests begin.
        rspamdSeen_ = rspamd_.Requests().size();
        nodeSeen_ = node_.Requests().size();
        // A fresh directory for each test lets EximRuns count from zero.
        eximDir_ = std::make_unique<sv::testing::TempDir>();
        ::setenv("FAKE_EXIM_DIR", eximDir_->Path().c_str(), 1);
        // TearDown does not clear these, so a failure or delay set by an earlier test is removed
        // here.
        for (const char* v : {"FAKE_EXIM_STDERR", "FAKE_EXIM_EXIT", "FAKE_EXIM_SLEEP", "FAKE_EXIM_MATCH"}) {
            ::unsetenv(v);
        }
        config::Instance().Ostrel = {.Url = node_.URL(), .Token = "node-token"};
        ControllerTest::SetUp();
    }
    void TearDown() override {
        ::unsetenv("FAKE_EXIM_DIR");
        // The config is one object for the whole process, so the address and token of the fake
        // must not stay behind for other tests.
        config::Instance().Ostrel = {};
        ControllerTest::TearDown();
    }

    ControllerDeps Deps() override {
        ControllerDeps d = ControllerTest::Deps();
        d.exim = std::make_shared<exim::defaultExim>(FakesDir() + "/exim/exim");
        d.rspamd = std::make_shared<rspamd::client>("http://localhost", rspamd_.Socket());
        // Records the pause and returns at once, so retry tests take no real time. The lock is
        // needed because releases can run on several threads. The tests read sleeps_ without it,
        // after BatchRelease has returned.
        d.sleep = [this](std::chrono::milliseconds ms) {
            std::lock_guard lock(sleepMu_);
            sleeps_.push_back(ms);
        };
        return d;
    }

    // Stores a message and gives its identifier.
    std::string Hold(const Containers& containers) {
        // The identifier is found by comparing the stored ids before and after saving. This works
        // only while nothing else stores a message at the same time, so tests hold their messages
        // before they start any threads.
        auto before = Rows("SELECT email_id FROM eh");
        SV_EXPECT_OK(SaveStream(StreamOf(2, containers)));
        for (const auto& id : Rows("SELECT email_id FROM eh")) {
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        }
        ADD_FAILURE() << "nothing stored";
        return "";
    }
    std::string HoldOut(const std::string& account, const std::string& body = kS1Message) {
        // The codes are 0x44 direction, 0x55 account, 0x73 sender, 0x72 recipient and 0x65
        // message. Only the account and the body vary.
        return Hold({{0x44, "out"}, {0x55, account}, {0x73, "a@x.test"}, {0x72, "b@y.test"}, {0x65, body}});
    }

    std::string FileOf(const std::string& id) const {
        // Files sit two directory levels deep, named by the first two pairs of characters: an id
        // starting with abcd is stored at ab/cd/ under the root, with the full id as file name.
        return Root() + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
    }

    std::vector<FakeRequest> LearnHams() const {
        std::vector<FakeRequest> out;
        auto all = rspamd_.Requests();
        for (size_t i = rspamdSeen_; i < all.size(); ++i) {
            if (all[i].path == "/learnham") out.push_back(all[i]);
        }
        return out;
    }
    std::vector<FakeRequest> NodePosts() const {
        auto all = node_.Requests();
        // The min keeps the start iterator inside the vector if the log is shorter than it was in
        // SetUp.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(nodeSeen_, all.size())), all.end()};
    }

    static inline sv::testing::RspamdFake* rspamdFake_ = nullptr;
    static inline OstrelFake* nodeFake_ = nullptr;
    sv::testing::RspamdFake& rspamd_ = *rspamdFake_;
    OstrelFake& node_ = *nodeFake_;
    size_t rspamdSeen_ = 0, nodeSeen_ = 0;
    std::unique_ptr<sv::testing::TempDir> eximDir_;
    std::mutex sleepMu_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ReleaseTest, S1GoesToTheMTATheNodeAndTheSpamFilter) {
    const std::string id = Hold(S1Containers());
    // Read before the release, because a successful release deletes the file.
    const std::string stored = sv::testing::ReadFile(FileOf(id));

    auto res = ctrl_->BatchRelease("root", {id});
    SV_ASSERT_OK(res);
    ASSERT_EQ(res->size(), 1u);
    EXPECT_EQ((*res)[0].EmailId, id);
    EXPECT_FALSE((*res)[0].Err.has_value()) << (*res)[0].Err->Text();

    auto runs = EximRuns(eximDir_->Path());
    ASSERT_EQ(runs.size(), 1u);
    // Every recipient is an argument of its own, in stored order. They follow "--", so an address
    // that begins with a dash is not taken for an option.
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{FakesDir() + "/exim/exim", "-bm", "-oep", "-oi", "-oMr",
                                                      "spam-scanner", "-f", "a@x.test", "--", "b@y.test", "c@y.test"}));
    EXPECT_EQ(runs[0].stdinData, stored);

    auto posts = NodePosts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, "/api/v1/released");
    EXPECT_EQ(posts[0].Header("Authorization"), "Bearer node-token");
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/octet-stream");
    uint8_t version = 0;
    auto containers = ParseStream(posts[0].body, version);
    ASSERT_FALSE(containers.empty());
    EXPECT_EQ(version, 2);
    EXPECT_EQ(containers.back().first, 0x65);
    std::vector<std::string> rcpts;
    std::string from, direction;
    for (const auto& [code, value] : containers) {
        if (code == 0x72) rcpts.push_back(value);
        if (code == 0x73) from = value;
        if (code == 0x44) direction = value;
        // value refers into the vector, so the address comparison is true only for the last
        // element. A 0x65 container anywhere earlier fails here.
        EXPECT_TRUE(code != 0x65 || &value == &containers.back().second) << "one message container, the last";
    }
    EXPECT_EQ(rcpts, (std::vector<std::string>{"b@y.test", "c@y.test"}));
    EXPECT_EQ(from, "a@x.test");
    EXPECT_EQ(direction, "out");
    const std::string& message = containers.back().second;
    // The node's copy has one line added in front. Cutting at the first newline separates it, and
    // the rest must equal the stored bytes exactly.
    const size_t nl = message.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(IsReleasedLine(message.substr(0, nl + 1), "root")) << message.substr(0, nl + 1);
    EXPECT_EQ(message.substr(nl + 1), stored);

    auto learned = LearnHams();
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].body, stored);

    EXPECT_EQ(Count("eh"), 0);
    EXPECT_EQ(Count("er"), 0);
    EXPECT_FALSE(std::filesystem::exists(FileOf(id)));
    EXPECT_EQ(Count("releases_stats"), 0);  // root is not limited
    EXPECT_TRUE(log_.Has("successfully dump the message to the ostrel"));
}

TEST_F(ReleaseTest, ARefusalOfTheMTAKeepsTheMessage) {
    ::setenv("FAKE_EXIM_STDERR", "550 rejected", 1);
    ::setenv("FAKE_EXIM_EXIT", "1", 1);
    const std::string id = Hold(S1Containers());
    auto res = ctrl_->BatchRelease("root", {id});
    // The outer result tells whether the batch could be run at all. The failure of a single
    // message is found in its own Err.
    SV_ASSERT_OK(res);
    ASSERT_EQ(res->size(), 1u);
    ASSERT_TRUE((*res)[0].Err.has_value());
    EXPECT_EQ((*res)[0].Err->Text(),
              "failed to send email " + id + ": error running exim command: exit status 1, stdErr: 550 rejected");
    // Delivery comes first. When it fails, neither the node nor the spam filter hears of the
    // message, and the row and file stay for another attempt.
    EXPECT_TRUE(NodePosts().empty());
    EXPECT_TRUE(LearnHams().empty());
    EXPECT_EQ(Count("eh"), 1);
    EXPECT_TRUE(std::filesystem::exists(FileOf(id)));
    EXPECT_TRUE(log_.Has("failed to release email"));
}

TEST_F(ReleaseTest, ARecipientOfSeveralAddressesKeepsItsMessageAndNotTheBatch) {
    const std::string good1 = HoldOut("alice");
    const std::string bad = Hold({{0x44, "out"},
                                  {0x55, "alice"},
                                  {0x73, "a@x.test"},
                                  {0x72, "b@y.test"},
                                  {0x72, "a@localhost,root@localhost"},
                                  {0x65, kS1Message}});
    const std::string good2 = HoldOut("alice");
    // Stored exactly as sent.
    EXPECT_EQ(Rows("SELECT recipient FROM er WHERE email_id = ? ORDER BY recipient", {bad}),
              (std::vector<std::string>{"a@localhost,root@localhost", "b@y.test"}));

    auto res = ctrl_->BatchRelease("root", {good1, bad, good2});
    SV_ASSERT_OK(res);
    ASSERT_EQ(res->size(), 3u);
    // Results are matched by id, so the test does not depend on their order.
    for (const auto& r : *res) {
        if (r.EmailId == bad) {
            ASSERT_TRUE(r.Err.has_value());
            EXPECT_EQ(r.Err->Text(), R"(invalid recipient "a@localhost,root@localhost")");
        } else {
            EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
        }
    }
    auto runs = EximRuns(eximDir_->Path());
    EXPECT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        for (const auto& arg : run.argv) EXPECT_EQ(arg.find(','), std::string::npos) << arg;
    }
    EXPECT_EQ(Rows("SELECT email_id FROM eh"), (std::vector<std::string>{bad}));
    EXPECT_TRUE(std::filesystem::exists(FileOf(bad)));
    EXPECT_EQ(NodePosts().size(), 2u);
    EXPECT_TRUE(log_.Has("failed to release email"));
}

TEST_F(ReleaseTest, ANodeAnswering200StillReleases) {
    // Even a 200 from the node is an unexpected status and is logged as a failed dump. The spam
    // filter answers 500 at the same time, and neither turns the release into an error, since the
    // mail is already delivered.
    node_.Script({{"default", {{"status", 200}}}});
    rspamd_.Script({{"POST /learnham", {{"status", 500}, {"body", "{}"}}}});
    const std::string id = Hold(S1Containers());
    auto res = ctrl_->BatchRelease("root", {id});
    SV_ASSERT_OK(res);
    ASSERT_EQ(res->size(), 1u);
    EXPECT_FALSE((*res)[0].Err.has_value());
    EXPECT_EQ(Count("eh"), 0);
    const auto lines = log_.WithMessage("failed to dump email to the ostrel");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("post request to ostrel finished with unexpected status code - 200(OK)"), std::string::npos)
        << lines[0];
}

TEST_F(ReleaseTest, AnUnreachableNodeStillReleases) {
    // Replaces the address that SetUp put in, so that the request itself fails instead of getting
    // an odd answer. TearDown resets the whole section.
    config::Instance().Ostrel.Url = "http://127.0.0.1:1/x";
    const std::string id = Hold(S1Containers());
    auto res = ctrl_->BatchRelease("root", {id});
    SV_ASSERT_OK(res);
    EXPECT_FALSE((*res)[0].Err.has_value());
    const auto lines = log_.WithMessage("failed to dump email to the ostrel");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("post request to ostrel failed with error: "), std::string::npos) << lines[0];
}

TEST_F(ReleaseTest, TenMessagesNeverRunMoreThanFourMTAs) {
    ::setenv("FAKE_EXIM_SLEEP", "0.2", 1);
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(HoldOut("alice", "Subject: " + std::to_string(i) + "\n\nx\n"));
    auto res = ctrl_->BatchRelease("root", ids);
    SV_ASSERT_OK(res);
    ASSERT_EQ(res->size(), 10u);
    std::vector<std::string> got;
    for (const auto& r : *res) {
        EXPECT_FALSE(r.Err.has_value());
        got.push_back(r.EmailId);
    }
    std::sort(got.begin(), got.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got, ids);
    auto runs = EximRuns(eximDir_->Path());
    EXPECT_EQ(runs.size(), 10u);
    // This is an upper bound only: a slow machine that runs fewer at once still passes.
    EXPECT_LE(MaxConcurrent(runs), 4);
    EXPECT_EQ(Count("eh"), 0);
}

TEST_F(ReleaseTest, AnIDInTwoConcurrentBatchesRunsTheMTAOnce) {
    ::setenv("FAKE_EXIM_SLEEP", "1", 1);
    const std::string id = Hold(S1Containers());
    auto first = std::async(std::launch::async, [&] { return ctrl_->BatchRelease("root", {id}); });
    // The second batch starts once the first is inside the MTA.
    for (int i = 0; i < 500 && EximRuns(eximDir_->Path()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If this fails the test returns early. The future from std::async waits for its task when
    // destroyed, so the references the lambda holds stay valid.
    ASSERT_EQ(EximRuns(eximDir_->Path()).size(), 1u);
    auto second = ctrl_->BatchRelease("root", {id});
    auto firstRes = first.get();

    SV_ASSERT_OK(second);
    ASSERT_EQ(second->size(), 1u);
    // The skipped id is reported without an error, although this batch delivered nothing itself.
    EXPECT_FALSE((*second)[0].Err.has_value());
    SV_ASSERT_OK(firstRes);
    EXPECT_FALSE((*firstRes)[0].Err.has_value());
    EXPECT_EQ(EximRuns(eximDir_->Path()).size(), 1u);
    EXPECT_TRUE(log_.Has("release for email is in progress, skip"));
    EXPECT_EQ(Count("eh"), 0);
}

TEST_F(ReleaseTest, TheHourlyLimitHoldsAcrossConcurrentBatches) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(HoldOut("alice", "Subject: " + std::to_string(i) + "\n\nx\n"));
    // An UPDATE changes only rows that exist, so it comes after the messages of the account are
    // stored.
    Exec("UPDATE al SET releases_limit = 3 WHERE account_name = 'alice'");

    // The batches hold three and two messages against a limit of three. Which ones get through
    // depends on timing, so only the totals of both batches are checked: 3 released and 2 blocked.
    const std::vector<std::string> a(ids.begin(), ids.begin() + 3), b(ids.begin() + 3, ids.end());
    auto fa = std::async(std::launch::async, [&] { return ctrl_->BatchRelease("alice", a); });
    auto fb = std::async(std::launch::async, [&] { return ctrl_->BatchRelease("alice", b); });
    auto ra = fa.get();
    auto rb = fb.get();
    SV_ASSERT_OK(ra);
    SV_ASSERT_OK(rb);

    int released = 0, blocked = 0;
    for (const auto* list : {&*ra, &*rb}) {
        for (const auto& r : *list) {
            if (!r.Err) {
                ++released;
                continue;
            }
            EXPECT_TRUE(base::Is(*r.Err, ErrReleaseBlocked())) << r.Err->Text();
            EXPECT_EQ(
                r.Err->Text(),
                "release is prophibitted for account alice, hourly limit 3: release blocked due to limit exceeded");
            ++blocked;
        }
    }
    EXPECT_EQ(released, 3);
    EXPECT_EQ(blocked, 2);
    // Only completed releases are recorded. The two blocked messages add no row and stay held.
    EXPECT_EQ(Count("releases_stats"), 3);
    EXPECT_EQ(Count("eh"), 2);
    EXPECT_EQ(EximRuns(eximDir_->Path()).size(), 3u);
}

TEST_F(ReleaseTest, OnlyOutgoingReleasesOfTheAccountAreLimited) {
    const std::string out1 = HoldOut("alice");
    // This message is used twice: it is blocked for alice and later released by root, which is why
    // nothing is held at the end.
    const std::string out2 = HoldOut("alice");
    const std::string in = Hold({{0x44, "in"}, {0x55, "alice"}, {0x72, "alice@x.test"}, {0x65, kS1Message}});
    Exec("UPDATE al SET releases_limit = 3 WHERE account_name = 'alice'");
    // Two rows against a limit of three leave room for exactly one more outgoing release.
    for (int i = 0; i < 2; ++i) Exec("INSERT INTO releases_stats (account_name) VALUES ('alice')");

    // Two recorded: one more passes and is recorded.
    auto r1 = ctrl_->BatchRelease("alice", {out1});
    SV_ASSERT_OK(r1);
    EXPECT_FALSE((*r1)[0].Err.has_value());
    EXPECT_EQ(Count("releases_stats"), 3);

    // Three recorded: the next outgoing one is blocked, the incoming one is not and is not recorded.
    auto r2 = ctrl_->BatchRelease("alice", {out2});
    SV_ASSERT_OK(r2);
    ASSERT_TRUE((*r2)[0].Err.has_value());
    EXPECT_TRUE(base::Is(*(*r2)[0].Err, ErrReleaseBlocked()));
    EXPECT_FALSE(log_.Has("failed to update release stat table"));

    auto r3 = ctrl_->BatchRelease("alice", {in});
    SV_ASSERT_OK(r3);
    EXPECT_FALSE((*r3)[0].Err.has_value());
    EXPECT_EQ(Count("releases_stats"), 3);

    // Root passes the limit and is not recorded.
    auto r4 = ctrl_->BatchRelease("root", {out2});
    SV_ASSERT_OK(r4);
    EXPECT_FALSE((*r4)[0].Err.has_value());
    EXPECT_EQ(Count("releases_stats"), 3);
    EXPECT_EQ(Count("eh"), 0);
}

TEST_F(ReleaseTest, NothingToRelease) {
    // An empty list is a success with an empty result, unlike a list whose ids match nothing,
    // which is an error.
    auto none = ctrl_->BatchRelease("root", {});
    SV_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(log_.Has("nothing to release: ids is empty"));

    const std::string bobs = HoldOut("bob");
    // An unknown id and another account's message give the same error. Bob's message stays held.
    for (const auto& [doer, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"root", {"00000000-0000-4000-8000-000000000000"}}, {"alice", {bobs}}}) {
        auto res = ctrl_->BatchRelease(doer, ids);
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().SameAs(ErrNothingToRelease())) << res.error().Text();
    }
    EXPECT_TRUE(log_.Has("nothing to release, check the ids"));
    EXPECT_TRUE(EximRuns(eximDir_->Path()).empty());
    EXPECT_EQ(Count("eh"), 1);
}

TEST_F(ReleaseTest, AFailedSearchNamesTheIDs) {
    // Closing the database makes the search itself fail, so the error is that of the whole batch.
    db::Close();
    auto res = ctrl_->BatchRelease("root", {"a", "b"});
    ASSERT_FALSE(res.has_value());
    // rfind with position 0 is a prefix test. The text after the ids comes from the database and
    // is not fixed here.
    EXPECT_EQ(res.error().Text().rfind("failed to get email(s): [a b]: ", 0), 0u) << res.error().Text();
}

// A message delivered but never removed stays held, after ten pauses, and is not counted.
TEST_F(ReleaseTest, ARemovalThatAlwaysFailsGivesUpAfterTenTries) {
    ControllerDeps d = Deps();
    int tries = 0;
    // Stands in for the removal step alone, so delivery still goes through the fake MTA. The
    // lambda refers to the local tries, which therefore has to outlive the controller's use of it.
    d.removeEmail = [&](const models::Email&) {
        ++tries;
        return base::Status(base::Fail(base::Error("database is locked")));
    };
    auto c = NewDefaultEmailControllerWith(Root(), false, d);
    SV_ASSERT_OK(c);
    const std::string id = HoldOut("alice");

    auto res = (*c)->BatchRelease("alice", {id});
    SV_ASSERT_OK(res);
    ASSERT_TRUE((*res)[0].Err.has_value());
    EXPECT_EQ((*res)[0].Err->Text(), "email has been released, but failed to remove email from DB: database is locked");
    EXPECT_EQ(tries, 10);
    // There are as many pauses as tries, so a pause follows the tenth failure too.
    ASSERT_EQ(sleeps_.size(), 10u);
    // The length of a pause is not fixed, only its range. Ten real ones could take nearly 20
    // seconds.
    for (auto ms : sleeps_) {
        EXPECT_GE(ms.count(), 0);
        EXPECT_LT(ms.count(), 2000);
    }
    EXPECT_EQ(log_.WithMessage("failed to remove email from DB, sleep and retry").size(), 10u);
    EXPECT_EQ(Count("eh"), 1);
    EXPECT_EQ(Count("releases_stats"), 0);
    // Only the removal is repeated. Repeating the delivery would send the recipients the same mail
    // again.
    EXPECT_EQ(EximRuns(eximDir_->Path()).size(), 1u);
}

TEST_F(ReleaseTest, ARemovalThatRecoversSucceeds) {
    ControllerDeps d = Deps();
    int tries = 0;
    d.removeEmail = [&](const models::Email& e) {
        // Tries 1 and 2 fail and the third really deletes, which gives three tries and two pauses.
        // The span covers the single message in place, without a copy.
        if (++tries < 3) return base::Status(base::Fail(base::Error("busy")));
        return models::DeleteEmails(std::span<const models::Email>(&e, 1), Root());
    };
    auto c = NewDefaultEmailControllerWith(Root(), false, d);
    SV_ASSERT_OK(c);
    const std::string id = HoldOut("alice");
    auto res = (*c)->BatchRelease("root", {id});
    SV_ASSERT_OK(res);
    EXPECT_FALSE((*res)[0].Err.has_value());
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(sleeps_.size(), 2u);
    EXPECT_EQ(Count("eh"), 0);
}

TEST(ReleasedHeaderTest, Form) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1136214245));
    // This checks the layout without relying on the formatter. The comparison below ties the date
    // to base::FormatRFC1123Z, and alone it would accept any layout that function produced.
    EXPECT_TRUE(IsReleasedLine(DefaultEmailController::buildReleasedHeader("alice", t), "alice"))
        << DefaultEmailController::buildReleasedHeader("alice", t);
    EXPECT_EQ(DefaultEmailController::buildReleasedHeader("alice", t),
              "X-Sorvan-Quarantine-Action: released by alice; " + base::FormatRFC1123Z(t) + "\n");
}

TEST(OstrelPayloadTest, EnvelopeThenMessage) {
    sv::testing::TempDir dir;
    const std::string path = dir.File("m");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the payload is built from it.
    std::ofstream(path) << "Subject: x\n\nbody";
    models::Email e;
    // An empty sender gives no 0x73 container at all, and the empty entry among the recipients is
    // dropped in the same way.
    e.Sender = "";
    e.Direction = "in";
    e.SmtpAuth = "auth";
    e.RemoteClientIP = "192.0.2.7";
    e.Recipients = {"r1", "", "r2"};
    auto body = DefaultEmailController::buildPayloadForOstrel(path, {"L1\n", "L2\n"}, e);
    SV_ASSERT_OK(body);
    uint8_t version = 0;
    auto c = ParseStream(*body, version);
    EXPECT_EQ(version, 2);
    // ParseStream keeps the order of the stream, so this fixes the order too: the envelope fields
    // first, the message last. The two header lines and the file's content share one 0x65
    // container.
    const std::vector<std::pair<uint8_t, std::string>> want = {{0x44, "in"},   {0x49, "192.0.2.7"},
                                                               {0x69, "auth"}, {0x72, "r1"},
                                                               {0x72, "r2"},   {0x65, "L1\nL2\nSubject: x\n\nbody"}};
    EXPECT_EQ(c, want);

    // A file that cannot be opened gives an error that names the path, not a payload with an empty
    // message.
    auto missing = DefaultEmailController::buildPayloadForOstrel(dir.File("none"), {}, e);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "failed to open file: open " + dir.File("none") + ": no such file or directory");
}

}  // namespace
}  // namespace sv::controllers::testing
