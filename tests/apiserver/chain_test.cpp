// The route chain, the call sample, the recovery, the reporting and no-cache middlewares, as one router runs them.
#include "apiserver/chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apiserver/fakes.h"
#include "base/panic.h"
#include "sentry/fake_collector.h"
#include "sentry/sentry.h"
#include "stat/metric_objects.h"
#include "testing/status.h"

namespace sv::apiserver {
namespace {

using testing::LogFile;
using testing::RecordingSink;

// The default value is NaN, which JSON has no number for, so encoding this type fails. The tests
// of the error path rest on that: they answer with it to get a 500 and the report "json:
// unsupported value: NaN".
struct Unencodable {
    double value = std::numeric_limits<double>::quiet_NaN();
};
void WriteJSON(base::json::ObjectWriter& w, const Unencodable& u) { w.Field("value", u.value); }

struct Item {
    std::string Name;
    int64_t Size = 0;
};
void WriteJSON(base::json::ObjectWriter& w, const Item& i) { w.Field("name", i.Name).Field("size", i.Size); }

// Turns the parameters into one compact string, so a test compares names, order and values at
// once. A sample of a request without a query gives "{}".
std::string paramsJSON(const stat::metrics::APICallSample& s) {
    return base::json::Encode(base::json::ToValue(s.Params)).value();
}

// A router with the recovery, reporting and no-cache middlewares around chains of given steps.
class ChainTest : public ::testing::Test {
protected:
    // The recovery goes in first because the first middleware added is the outermost one: it has
    // to stand around whatever may throw further in. The member initializers have run by now, so
    // sink_ is already set when it is handed over.
    ChainTest() {
        router_.Use(recoverMiddleware(sink_));
        router_.Use(reportingMiddleware());
    }
    // The chain gets the same sink as the recovery, so samples from either end up in one list, in
    // the order they were made.
    void Route(std::string method, std::string pattern, std::vector<Middlewares> steps) {
        router_.Handle(method, pattern, chain(std::move(steps), sink_));
    }
    // The request runs to its end on the calling thread, so a test can read the answer, the
    // samples and the log lines as soon as this returns.
    Response Serve(std::string method, std::string target) {
        auto r = Request::Make(std::move(method), std::move(target));
        Response w;
        router_.ServeHTTP(w, r);
        return w;
    }
    // Declared first and so destroyed last: the process logger goes back to stdout only after the
    // router and the sink are gone.
    LogFile log_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    Router router_;
};

TEST_F(ChainTest, RefusalIsTheStatusAloneWithOneSampleAndOneLine) {
    bool handlerRan = false;
    // The first step refuses, so the second must not run. It sets a flag and would answer 200 with
    // a body, which would show in the checks below if the chain went on.
    Route("GET", "/r",
          {[](auto&, auto&) { return Refuse(401, base::Error("wrong connection type")); },
           [&](auto&, auto&) {
               handlerRan = true;
               return Respond(200, Item{"x", 1});
           }});
    auto w = Serve("GET", "/r?a=1");
    EXPECT_FALSE(handlerRan);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_FALSE(w.Header().Has("Content-Type"));
    EXPECT_TRUE(w.Body().empty());
    auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].StatusCode, 401);
    // The sample names the path without the query, while the log line further down keeps the whole
    // URI, "/r?a=1".
    EXPECT_EQ(samples[0].Endpoint, "/r");
    auto failed = log_.Lines({"ERROR", "request failed"});
    ASSERT_EQ(failed.size(), 1u);
    // The reason of the refusal is for the log; the client gets the status and an empty body.
    EXPECT_NE(failed[0].find(R"("error": "wrong connection type")"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find(R"("URI": "/r?a=1")"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find(R"("status": 401)"), std::string::npos) << failed[0];
    EXPECT_TRUE(log_.Lines({"request success"}).empty());
}

// Whatever a request sends, its log lines and its sample keep a few KiB of it, with the length of what was cut.
TEST_F(ChainTest, LongRequestTextsAreCutInLogLinesAndSamples) {
    const std::string name(1 << 20, 'a');
    // The 1 MiB name comes back in the error text too, so this one request tests the cut of the
    // URI and the cut of the error.
    Route("GET", "/r/{name}",
          {[](auto&, Request& r) { return Refuse(403, base::Errorf("refused '{}'", r.Param("name"))); }});
    std::string query = "a=" + std::string(1 << 20, 'b');
    // The names p100 to p199 all have three digits, so their order as text is their order as
    // numbers. With "a" there are 101 parameters.
    for (int i = 0; i < 100; ++i) query += "&p" + std::to_string(100 + i) + "=" + std::to_string(i);
    Serve("GET", "/r/" + name + "?" + query);

    auto failed = log_.Lines({"ERROR", "request failed"});
    ASSERT_EQ(failed.size(), 1u);
    // One line holds both cut texts, so its bound is the sum of their limits, with 1024 bytes for
    // the other fields and the cut marks.
    EXPECT_LT(failed[0].size(), kMaxLoggedBytes + kMaxLoggedErrorBytes + 1024);
    // The mark gives the length before the cut: 3 for "/r/", the name, 1 for "?", then the query.
    // The query is 2 + 1048576 bytes for "a=..." and 790 for the hundred short parameters, so the
    // mark reads 2097948.
    const std::string uriCut = "\u2026(" + std::to_string(3 + name.size() + 1 + query.size()) + " bytes)";
    EXPECT_NE(failed[0].find("\"URI\": \"/r/aaa"), std::string::npos);
    // The quote after the mark shows that the mark ends the value and no tail of the URI follows
    // it.
    EXPECT_NE(failed[0].find(uriCut + "\""), std::string::npos);
    // The 10 bytes beside the name are the rest of the error text: 9 for "refused '" and 1 for the
    // closing quote.
    EXPECT_NE(failed[0].find("\u2026(" + std::to_string(name.size() + 10) + " bytes)"), std::string::npos);

    auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), 1u);
    // The limit counts the "/r/" as well, so 3 fewer letters of the name are kept. The mark comes
    // on top of the limit, and its 1048579 is 3 + 1048576.
    EXPECT_EQ(samples[0].Endpoint, "/r/" + std::string(kMaxSampleTextBytes - 3, 'a') + "\u2026(1048579 bytes)");
    ASSERT_TRUE(samples[0].Params);
    const auto& params = *samples[0].Params;
    // 64 parameters in name order ("a" and "p100".."p162"), the rest counted under one more name.
    ASSERT_EQ(params.size(), kMaxSampleParams + 1);
    // The length in this mark is that of the value alone, without "a=".
    EXPECT_EQ(base::json::Encode(params.at("a")).value(),
              "\"" + std::string(kMaxSampleTextBytes, 'b') + "\u2026(1048576 bytes)\"");
    EXPECT_EQ(base::json::Encode(params.at("p162")).value(), "\"62\"");
    EXPECT_FALSE(params.contains("p163"));
    // 101 parameters less the 64 kept leaves 37, which are p163 to p199.
    EXPECT_EQ(base::json::Encode(params.at(std::string(kSampleParamsLeftOut))).value(), "\"(37 more parameters)\"");
}

TEST_F(ChainTest, TheTokenNeverReachesLogsOrSamples) {
    // A token with a slash has two spellings in a URL, plain and as %2F. The query below carries
    // both, and the error text the plain one.
    config::Instance().Server.RspamdToken = "tok/123";
    Route("GET", "/r", {[](auto&, auto&) { return Refuse(401, base::Error("bad header 'Bearer tok/123'")); }});
    Serve("GET", "/r?token=tok%2F123&t2=tok/123");
    // The configuration is shared by the whole process. It is put back here, ahead of the ASSERT
    // below, which could leave the test early, and to the value that Fixture sets as well.
    config::Instance().Server.RspamdToken = "tok123";
    const std::string text = log_.Text();
    EXPECT_EQ(text.find("tok/123"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok%2F123"), std::string::npos) << text;
    EXPECT_EQ(log_.Lines({"request failed", R"("URI": "/r?token=[Filtered]\u0026t2=[Filtered]")",
                          R"("error": "bad header 'Bearer [Filtered]'")"})
                  .size(),
              1u)
        << text;
    auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(paramsJSON(samples[0]), R"({"t2":"[Filtered]","token":"[Filtered]"})");
}

// A flood of refused requests writes a few lines a second, whatever route it takes, then one line a minute with the
// count of the lines held back; every request still has its sample.
TEST_F(ChainTest, FailedRequestLinesAreBoundedAndTheRestCounted) {
    // The clock is this variable, captured by reference, so time stands still until the test moves
    // it. No allowance comes back during the 300 requests, however slow the machine.
    auto now = FailedLines::Clock::now();
    auto failed = std::make_shared<FailedLines>([&] { return now; });
    for (std::string path : {"/a", "/b"}) {
        router_.Handle(
            "GET", path,
            chain({[](auto&, auto&) { return Refuse(401, base::Error("wrong connection type")); }}, sink_, failed));
    }
    // This route shares the same FailedLines object, so a successful answer can be the one that
    // writes out the count.
    router_.Handle("GET", "/ok", chain({[](auto&, auto&) { return Status(204); }}, sink_, failed));
    const std::string tail(64 << 10, 'q');
    // The requests alternate between the two routes, 150 on each. Were the allowance kept per
    // route, twice the burst would be written.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(Serve("GET", (i % 2 ? "/a?" : "/b?") + tail).Status(), 401);
    EXPECT_EQ(sink_->Samples().size(), 300u);
    auto lines = log_.Lines({"ERROR", "request failed", "\"URI\""});
    ASSERT_EQ(lines.size(), size_t{FailedLines::kPeerBurst});
    // The URI keeps a few hundred bytes with the length of the whole.
    EXPECT_LT(lines[0].size(), kMaxChainURIBytes + 512) << lines[0];
    // The 3 bytes are "/a?" or "/b?", so the mark reads 3 + 65536 = 65539 bytes.
    EXPECT_NE(lines[0].find("\u2026(" + std::to_string(3 + tail.size()) + " bytes)\""), std::string::npos);

    // A minute on, the next answer, failed or not, says how many were held back.
    now += std::chrono::seconds(59);
    // At 59 seconds the minute since the first held-back line is not over, so this answer must
    // leave the count unsaid.
    Serve("GET", "/ok");
    EXPECT_TRUE(log_.Lines({"suppressed"}).empty());
    now += std::chrono::seconds(1);
    Serve("GET", "/ok");
    // The count was taken by the request before, so this one finds nothing to say and the total
    // stays at one line.
    Serve("GET", "/ok");
    // Of 300 refusals the burst let 20 through, which leaves 280.
    EXPECT_EQ(log_.Lines({"ERROR", "280 request failed lines suppressed", R"("count": 280)"}).size(), 1u);
    EXPECT_EQ(log_.Lines({"suppressed"}).size(), 1u);
    // The minute has also refilled the allowance, so a new refusal is written as a line of its own
    // again.
    EXPECT_EQ(Serve("GET", "/a").Status(), 401);
    EXPECT_EQ(log_.Lines({"ERROR", "request failed", "\"URI\""}).size(), size_t{FailedLines::kPeerBurst} + 1);
}

TEST_F(ChainTest, StatusWithoutValueHasNoBodyAndValueIsIndentedJSON) {
    Route("POST", "/created", {[](auto&, auto&) { return Status(201); }});
    // The first step passes, which hands the request on to the second; the answer comes from
    // there.
    Route("GET", "/item",
          {[](auto&, auto&) { return Pass(); },
           [](auto&, auto&) {
               return Respond(207, Item{"a<b", 3});
           }});

    auto created = Serve("POST", "/created");
    EXPECT_EQ(created.Status(), 201);
    EXPECT_FALSE(created.Header().Has("Content-Type"));
    EXPECT_TRUE(created.Body().empty());

    auto item = Serve("GET", "/item");
    EXPECT_EQ(item.Status(), 207);
    EXPECT_EQ(item.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(item.Body(), "{\n    \"name\": \"a\\u003cb\",\n    \"size\": 3\n}");

    auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].StatusCode, 201);
    EXPECT_EQ(samples[1].StatusCode, 207);
    auto ok = log_.Lines({"DEBUG", "request success", R"("URI": "/item")"});
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_NE(ok[0].find(R"("resp": {"name":"a\u003cb","size":3})"), std::string::npos) << ok[0];
    EXPECT_EQ(log_.Lines({"request success", R"("resp": null)"}).size(), 1u);
}

TEST_F(ChainTest, ValueThatCannotBeEncodedAnswers500WithoutBody) {
    Route("GET", "/nan", {[](auto&, auto&) { return Respond(200, Unencodable{}); }});
    auto w = Serve("GET", "/nan");
    // The step asked for 200. The client can see 500 only if the value is encoded before the
    // header is written, so that order has to stay.
    EXPECT_EQ(w.Status(), 500);
    EXPECT_FALSE(w.Header().Has("Content-Type"));
    EXPECT_TRUE(w.Body().empty());
    auto samples = sink_->Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].StatusCode, 500);
    EXPECT_EQ(log_.Lines({"ERROR", "error encoding response", "\"error\""}).size(), 1u);
    EXPECT_TRUE(log_.Lines({"request success"}).empty());
}

TEST_F(ChainTest, ThrowAnswers503WithASampleOfDurationZero) {
    // Three kinds of throw: the project's own panic, a standard exception, and an int, which has
    // no text and is logged as "unknown exception". The lambdas name their return type because a
    // body that only throws would be deduced as void.
    Route("GET", "/boom", {[](auto&, auto&) -> StepResult { throw base::Panic("boom"); }});
    Route("GET", "/std", {[](auto&, auto&) -> StepResult { throw std::runtime_error("bad"); }});
    Route("GET", "/int", {[](auto&, auto&) -> StepResult { throw 42; }});
    // Descriptor 2 is stderr, where the panic's text must show up as well as in the log.
    sv::testing::CaptureFd err(2);
    for (std::string path : {"/boom", "/std", "/int"}) {
        auto w = Serve("GET", path);
        EXPECT_EQ(w.Status(), 503) << path;
        EXPECT_TRUE(w.Body().empty());
    }
    err.Restore();
    auto samples = sink_->Samples();
    // Three throws give three samples, so a step that throws leaves one sample and not a second
    // one from the chain.
    ASSERT_EQ(samples.size(), 3u);
    for (const auto& s : samples) {
        EXPECT_EQ(s.StatusCode, 503);
        EXPECT_EQ(s.Duration, 0);
    }
    auto lines = log_.Lines({"ERROR", "panic is recovered in the http handler", "\"stackTrace\""});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"("recover": "boom")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("recover": "bad")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(R"("recover": "unknown exception")"), std::string::npos) << lines[2];
    EXPECT_NE(err.Text().find("panic: boom"), std::string::npos) << err.Text();
}

TEST(Recovery, PanicAfterTheChainsSampleAddsA503SampleAndKeepsTheStatus) {
    LogFile log;
    auto sink = std::make_shared<RecordingSink>();
    Router router;
    router.Use(recoverMiddleware(sink));
    // This middleware sits between the recovery and the chain and throws after the chain has
    // answered and given its sample.
    router.Use([](HttpHandler next) -> HttpHandler {
        return [next](Response& w, Request& r) {
            next(w, r);
            throw base::Panic("late");
        };
    });
    router.Handle("GET", "/x", chain({[](auto&, auto&) { return Respond(200, Item{"a", 1}); }}, sink));
    sv::testing::CaptureFd err(2);
    auto r = Request::Make("GET", "/x");
    Response w;
    router.ServeHTTP(w, r);
    err.Restore();
    // The 200 was already written when the panic came and cannot be taken back. The failure shows
    // in the second sample alone.
    EXPECT_EQ(w.Status(), 200);
    auto samples = sink->Samples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].StatusCode, 200);
    EXPECT_EQ(samples[1].StatusCode, 503);
}

TEST_F(ChainTest, AbortClosesSilently) {
    // AbortHandler is thrown like a panic but is no failure to record: unlike the throws above it
    // gives no 503, no sample and no log line, and the response is marked aborted with no header
    // written.
    Route("GET", "/abort", {[](auto&, auto&) -> StepResult { throw AbortHandler{}; }});
    auto w = Serve("GET", "/abort");
    EXPECT_TRUE(w.Aborted());
    EXPECT_FALSE(w.HeaderWritten());
    EXPECT_TRUE(sink_->Samples().empty());
    EXPECT_TRUE(log_.Lines({"panic is recovered"}).empty());
}

TEST(CallSample, QueryBecomesSortedParamsAndDurationIsWholeMillis) {
    // Each part tests one rule: %20 is decoded in the path, the repeated "ids" are joined with a
    // comma, and both the broken escape "%zz" and the pair with a semicolon are dropped without
    // failing the rest.
    auto r = Request::Make("GET", "/a%20b?limit=5&ids=a&ids=b&bad=%zz&x=1;y");
    r.headers.Set(kCallerHeader, "alice");
    auto s = BuildCallSample(r, 207, base::Clock::now() - std::chrono::microseconds(2999));
    EXPECT_EQ(s.Endpoint, "/a b");
    EXPECT_EQ(s.UserName, "alice");
    EXPECT_EQ(s.Method, "GET");
    EXPECT_EQ(s.StatusCode, 207);
    EXPECT_GE(s.Duration, 2);  // whole milliseconds: 2.999 ms reads 2 or, a moment later, more
    EXPECT_LT(s.Duration, 60000);
    EXPECT_EQ(paramsJSON(s), R"({"ids":"a,b","limit":"5"})");

    auto bare = BuildCallSample(Request::Make("GET", "/v"), 200, base::Clock::now());
    EXPECT_EQ(paramsJSON(bare), "{}");
    EXPECT_EQ(bare.UserName, "");
}

TEST(NoCache, HeadersOnEveryAnswerAndValidatorsDropped) {
    Router router;
    router.Use(noCacheMiddleware(EpochExpires()));
    std::vector<std::string> seen;
    router.Handle("GET", "/x", [&](Response&, Request& r) {
        // Notes which of these headers get as far as the handler. The "If-Other" among them is no
        // validator and must come through.
        for (auto h : {"ETag", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since",
                       "If-Other"}) {
            if (r.headers.Has(h)) seen.push_back(h);
        }
    });
    Headers h;
    // Some names are in lower case, to show that the validators are found whatever their case.
    for (auto name :
         {"etag", "if-modified-since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since", "If-Other"}) {
        h.Add(name, "v");
    }
    // No route matches "/missing", yet its answer must carry the same headers, so the middleware
    // has to run for unmatched requests too.
    for (std::string target : {"/x", "/missing"}) {
        auto r = Request::Make("GET", target, h);
        Response w;
        router.ServeHTTP(w, r);
        EXPECT_EQ(w.Header().Get("Expires"), EpochExpires()) << target;
        EXPECT_EQ(w.Header().Get("Cache-Control"),
                  "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
        EXPECT_EQ(w.Header().Get("Pragma"), "no-cache");
        EXPECT_EQ(w.Header().Get("X-Accel-Expires"), "0");
    }
    // There is one entry because the handler runs for "/x" alone. That it is "If-Other" shows that
    // headers are dropped by their full names and not by the prefix "If-".
    EXPECT_EQ(seen, (std::vector<std::string>{"If-Other"}));
}

TEST(NoCache, ExpiresIsTheEpochInTheLocalZone) {
    const char* old = std::getenv("TZ");
    // The text is copied because the calls to setenv below may invalidate the pointer from getenv.
    // Afterwards the pointer is only tested for null.
    std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(EpochExpires(), "Thu, 01 Jan 1970 00:00:00 UTC");
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // Berlin was one hour ahead of UTC in January 1970, so the same instant reads 01:00 there.
    EXPECT_EQ(EpochExpires(), "Thu, 01 Jan 1970 01:00:00 CET");
    // A variable that was not set is removed again, since an empty TZ is not the same as none. The
    // last tzset makes the C library take up the restored zone.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(Reports, RequestDataCarriesNoCredentials) {
    Headers h;
    h.Add("Host", "localhost");
    h.Add("Authorization", "Bearer tok123");
    h.Add("Cookie", "s=1");
    h.Add("set-cookie", "s=2");
    h.Add("PROXY-AUTHORIZATION", "x");
    h.Add("X-Seen", "says tok123 twice: tok123");
    h.Add("X-Plain", "fine");
    // The query holds one token plainly and another in its %2F form. The two calls below each name
    // one of them, and the other must stay as it is.
    auto r = Request::Make("GET", "/q/tok123?t=tok123&e=tok%2F1&u=x", h);
    r.remoteAddr = "127.0.0.1:555";
    auto d = RequestDataOf(r, "tok/1", "body tok/1");
    EXPECT_EQ(d.queryString, "t=tok123&e=[Filtered]&u=x");
    EXPECT_EQ(d.data, "body [Filtered]");
    auto d2 = RequestDataOf(r, "tok123");
    EXPECT_EQ(d2.url, "http://localhost/q/[Filtered]");
    EXPECT_EQ(d2.queryString, "t=[Filtered]&e=tok%2F1&u=x");
    // Four of the seven headers are gone, whatever the case of their names. The rest keep their
    // order, and a token inside a kept value is replaced at both places.
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "localhost"}, {"X-Seen", "says [Filtered] twice: [Filtered]"}, {"X-Plain", "fine"}};
    EXPECT_EQ(d2.headers, want);
    EXPECT_EQ(d2.env.at("REMOTE_ADDR"), "127.0.0.1");
    EXPECT_EQ(d2.env.at("REMOTE_PORT"), "555");
    r.remoteAddr = "17";  // a Unix-socket connection's key
    EXPECT_TRUE(RequestDataOf(r, "tok123").env.empty());
}

// The process hub reports to a local collector while a test runs.
class ReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sentry::ClientOptions o;
        o.dsn = fc_.Dsn();
        auto c = sentry::Client::New(std::move(o));
        SV_ASSERT_OK(c);
        sentry::CurrentHub()->BindClient(*c);
    }
    // The hub outlives the test, while the collector goes with it. Unbinding the client here keeps
    // later tests from reporting to a collector that is gone.
    void TearDown() override { sentry::CurrentHub()->BindClient(nullptr); }
    // Flushes what is queued, waits for n events, then returns all that arrived and not just n, so
    // the callers' size checks also notice an event too many.
    std::vector<nlohmann::json> events(size_t n) {
        EXPECT_TRUE(sentry::Flush(std::chrono::milliseconds(10000)));
        EXPECT_TRUE(fc_.WaitFor(n));
        std::vector<nlohmann::json> out;
        for (const auto& r : fc_.Requests()) out.push_back(r.Event());
        return out;
    }
    sv::testing::FakeCollector fc_;
};

TEST_F(ReportsTest, IdentityFailureOverTcpReportsOnceWithoutSecrets) {
    LogFile log;
    testing::Fixture f;
    Headers h;
    h.Add("Host", "127.0.0.1:18080");
    h.Add("Authorization", "Bearer tok123");
    h.Add("Cookie", "c=tok123");
    auto r = Request::Make("GET", "/quarantine/api/v1/accounts/x/emails?token=tok123", h);
    // An address with a port is a TCP peer, which has no Unix-socket user to look up, so the
    // request ends with 401.
    r.remoteAddr = "127.0.0.1:4000";
    EXPECT_EQ(f.Serve(std::move(r)).Status(), 401);
    auto evs = events(1);
    ASSERT_EQ(evs.size(), 1u);
    // The whole event is searched as text, so a token left in any field would be found.
    const std::string text = evs[0].dump();
    EXPECT_EQ(text.find("tok123"), std::string::npos) << text;
    EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cookie"), std::string::npos) << text;
    EXPECT_NE(text.find("wrong connection type"), std::string::npos) << text;
    EXPECT_EQ(evs[0]["request"]["query_string"], "token=[Filtered]");
}

TEST_F(ReportsTest, PanicIsReportedWithTheBodyReadSoFar) {
    LogFile log;
    auto sink = std::make_shared<RecordingSink>();
    Router router;
    router.Use(recoverMiddleware(sink));
    router.Use(reportingMiddleware());
    router.Handle("POST", "/x",
                  chain({[](auto&, Request& r) -> StepResult {
                            // The handler takes 10 of the 5010 bytes before it panics. The body
                            // changes from "a" to "b" at just that point, so the report must hold
                            // the ten "a" and not one "b".
                            char buf[10];
                            (void)r.body->Read(buf, sizeof buf);
                            throw base::Panic("in the handler");
                        }},
                        sink));
    sv::testing::CaptureFd err(2);
    auto r = Request::Make("POST", "/x", {}, std::string(10, 'a') + std::string(5000, 'b'));
    Response w;
    router.ServeHTTP(w, r);
    err.Restore();
    EXPECT_EQ(w.Status(), 503);
    auto evs = events(1);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["request"]["data"], std::string(10, 'a'));
    EXPECT_NE(evs[0].dump().find("in the handler"), std::string::npos);
}

TEST_F(ReportsTest, ValueThatCannotBeEncodedIsReportedOnce) {
    LogFile log;
    auto sink = std::make_shared<RecordingSink>();
    Router router;
    router.Use(recoverMiddleware(sink));
    router.Use(reportingMiddleware());
    router.Handle("GET", "/nan", chain({[](auto&, auto&) { return Respond(200, Unencodable{}); }}, sink));
    auto r = Request::Make("GET", "/nan");
    Response w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 500);
    auto evs = events(1);
    // The failure passes through both the chain and the reporting middleware, but must end up as a
    // single event.
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_NE(evs[0].dump().find("json: unsupported value: NaN"), std::string::npos) << evs[0].dump();
}

// A server built without its own sink feeds the process's API-call metric, which the collector pushes.
TEST(DefaultSinkTest, SamplesReachTheAPICallsMetric) {
    LogFile log;
    (void)stat::APICallsMetric().Payload();  // drop what earlier tests left
    Router router;
    router.Handle("GET", "/d", chain({[](auto&, auto&) { return Status(204); }}, DefaultCallSampleSink()));
    auto r = Request::Make("GET", "/d?k=v");
    Response w;
    router.ServeHTTP(w, r);
    ASSERT_EQ(w.Status(), 204);
    auto payload = stat::APICallsMetric().Payload();
    SV_ASSERT_OK(payload);
    // The payload is a result around an optional, so the success and the presence of a value are
    // checked one after the other before it is opened twice below.
    ASSERT_TRUE(payload->has_value());
    ASSERT_EQ((*payload)->size(), 1u);
    const std::string text = base::json::Encode((**payload)[0]).value();
    // Fragments are compared instead of the whole text, since the sample also holds values such as
    // the duration that differ from run to run.
    EXPECT_NE(text.find(R"("endpoint":"/d")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("status_code":204)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("params":{"k":"v"})"), std::string::npos) << text;
}

}  // namespace
}  // namespace sv::apiserver
