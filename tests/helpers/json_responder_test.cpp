/*
 * Drives the JSON responder with an in-memory response writer and checks the response, the log
 * lines on standard output and the event that reaches a fake Sentry collector. NaN and infinity
 * have no JSON form, so they serve to force encoding failures. What the client then gets depends
 * on whether the status was already sent: before that the answer becomes a 500, afterwards the
 * status and headers stand.
 */
#include "helpers/json_responder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "log/capture.h"
#include "sentry/fake_collector.h"
#include "sentry/hub.h"
#include "sentry/request_hub.h"
#include "testing/status.h"

namespace sv::helpers {
namespace {

struct Item {
    std::string Name;
    double Score = 0;
    std::vector<std::string> Tags;
};
// Empty tags are written as null, not as an empty array; the Encode test expects exactly that.
void WriteJSON(base::json::ObjectWriter& w, const Item& i) {
    w.Field("name", i.Name).Field("score", i.Score).NullIfEmpty("tags", i.Tags);
}

// A response as the route chain leaves it: the status may already be out.
class FakeWriter : public ResponseWriter {
public:
    void SetHeader(std::string_view n, std::string_view v) override {
        if (!sent) headers[std::string(n)] = std::string(v);
    }
    void DelHeader(std::string_view n) override {
        if (!sent) headers.erase(std::string(n));
    }
    // Only the first status counts. Write() relies on this: its own WriteHeader(200) fills in a
    // missing status and leaves an earlier 201 or 500 alone.
    void WriteHeader(int s) override {
        if (sent) return;
        sent = true;
        status = s;
    }
    base::Status Write(std::string_view d) override {
        if (failWrites) return base::Fail(base::Error("write: broken pipe"));
        WriteHeader(200);
        body += d;
        return base::Ok();
    }
    std::map<std::string, std::string> headers;
    int status = 0;
    bool sent = false;
    bool failWrites = false;
    std::string body;
};

TEST(JsonResponder, WritesIndentedJSONWithoutTrailingLineFeed) {
    FakeWriter w;
    w.WriteHeader(201);
    NewJsonResponder(w).Write(Item{"a<b>&c", 1.5, {"x"}});
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.body,
              "{\n    \"name\": \"a\\u003cb\\u003e\\u0026c\",\n    \"score\": 1.5,\n    \"tags\": [\n        \"x\"\n"
              "    ]\n}");
    EXPECT_TRUE(w.headers.empty());
}

TEST(JsonResponder, EncodeGivesTheSameText) {
    FakeWriter w;
    auto text = NewJsonResponder(w).Encode(Item{"n", 2, {}});
    SV_ASSERT_OK(text);
    EXPECT_EQ(*text, "{\n    \"name\": \"n\",\n    \"score\": 2,\n    \"tags\": null\n}");
    EXPECT_EQ(w.body, "");
}

TEST(JsonResponder, EncodingFailureBeforeTheStatusAnswers500) {
    FakeWriter w;
    // A length set for the intended body would be wrong for the one-byte error body, so the
    // responder has to remove it.
    w.headers["Content-Length"] = "10";
    testing::CaptureFd out(STDOUT_FILENO);
    NewJsonResponder(w).Write(Item{"n", std::nan(""), {}});
    out.Restore();
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "\n");
    EXPECT_EQ(w.headers.at("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.at("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.headers.contains("Content-Length"));
    EXPECT_NE(out.Text().find("ERROR\terror encoding response\t{\"error\": \"json: unsupported value: NaN\"}"),
              std::string::npos)
        << out.Text();
}

TEST(JsonResponder, EncodingFailureIsReportedWithTheRequest) {
    testing::FakeCollector fc;
    sentry::ClientOptions o;
    o.dsn = fc.Dsn();
    auto client = sentry::Client::New(o);
    SV_ASSERT_OK(client);
    sentry::CurrentHub()->BindClient(*client);
    {
        // The request hub lives only in this block, and the failure happens while it does; that is
        // how the event comes to carry the request's URL.
        sentry::RequestData req;
        req.method = "GET";
        req.url = "http://unix/quarantine/api/v1/emails";
        sentry::RequestHub rh(req);
        FakeWriter w;
        testing::CaptureFd quiet(STDOUT_FILENO);
        NewJsonResponder(w).Write(Item{"n", std::nan(""), {}});
    }
    // Flush waits up to ten seconds for delivery, so it must precede Requests(). Unbinding comes
    // before the assertions, so that even a failed test does not leave later ones bound to a
    // collector that is gone.
    EXPECT_TRUE(sentry::CurrentHub()->Flush(std::chrono::milliseconds(10000)));
    sentry::CurrentHub()->BindClient(nullptr);
    ASSERT_EQ(fc.Requests().size(), 1u);
    auto ev = fc.Requests()[0].Event();
    EXPECT_EQ(ev["exception"]["values"][0]["value"], "json: unsupported value: NaN");
    EXPECT_EQ(ev["request"]["url"], "http://unix/quarantine/api/v1/emails");
}

// Once 200 is out, the writer ignores the new status and headers, so of the error answer only its
// line feed gets through.
TEST(JsonResponder, EncodingFailureAfterTheStatusOnlyAddsALineFeed) {
    FakeWriter w;
    w.headers["Content-Type"] = "application/json";
    w.WriteHeader(200);
    testing::CaptureFd out(STDOUT_FILENO);
    NewJsonResponder(w).Write(Item{"n", INFINITY, {}});
    out.Restore();
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "\n");
    EXPECT_EQ(w.headers.at("Content-Type"), "application/json");
}

TEST(JsonResponder, FailedWriteIsLogged) {
    FakeWriter w;
    w.failWrites = true;
    testing::CaptureFd out(STDOUT_FILENO);
    NewJsonResponder(w).Write(Item{"n", 1, {}});
    out.Restore();
    EXPECT_NE(out.Text().find("ERROR\terror writing response\t{\"error\": \"write: broken pipe\"}"), std::string::npos)
        << out.Text();
}

}  // namespace
}  // namespace sv::helpers
