/*
 * Drives a Router in memory, with no socket: a test registers patterns, serves a made-up request
 * and compares the status, body and headers written to the Response. Handlers echo their own
 * pattern and parameters, so the body alone shows which route won and what it captured. The
 * fixture builds a new router for each test, so routes and middlewares do not carry over. The last
 * tests leave the router aside and check the parsing of request targets and query strings
 * directly, through tables of input and expected result.
 */
#include "apiserver/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiserver/middlewares.h"
#include "base/query.h"
#include "testing/status.h"

namespace sv::apiserver {
namespace {

// A router whose handlers answer their own pattern, with the parameters after it.
class RouterTest : public ::testing::Test {
protected:
    // The lambda keeps its own copy of the pattern, because it runs in Serve, after Add has
    // returned. Each parameter is appended as " name=value" in the order of r.params.
    void Add(std::string_view method, std::string pattern) {
        router_.Handle(method, pattern, [pattern](Response& w, Request& r) {
            std::string out = pattern;
            for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
            (void)w.Write(out);
        });
    }
    // Runs the whole request path, middlewares included, and hands back the finished response by
    // value for inspection.
    Response Serve(std::string method, std::string target, Headers h = {}) {
        Request r = Request::Make(std::move(method), std::move(target), std::move(h));
        Response w;
        router_.ServeHTTP(w, r);
        return w;
    }
    Router router_;
};

// Covers the order of preference between literal, parameter and wildcard segments, and the return
// to a parameter when a literal branch leads nowhere.
TEST_F(RouterTest, StaticBeatsParameterAndBacktracks) {
    Add("GET", "/api/accounts");
    Add("GET", "/api/accounts/settings/default");
    Add("GET", "/api/accounts/{accountName}/settings");
    Add("GET", "/api/accounts/{accountName}/emails");
    Add("GET", "/api/accounts/{accountName}/emails/{emailID}");
    Add("GET", "/pprof");
    Add("GET", "/pprof/*");
    Add("GET", "/pprof/heap");

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/api/accounts", 200, "/api/accounts"},
        {"/api/accounts/settings/default", 200, "/api/accounts/settings/default"},
        // "settings" first takes the static branch, which fails at its end; the parameter then takes it.
        {"/api/accounts/settings/settings", 200, "/api/accounts/{accountName}/settings accountName=settings"},
        {"/api/accounts/alice/emails", 200, "/api/accounts/{accountName}/emails accountName=alice"},
        {"/api/accounts/alice/emails/e1", 200,
         "/api/accounts/{accountName}/emails/{emailID} accountName=alice emailID=e1"},
        // Parameters keep their escapes; the path is matched as received.
        {"/api/accounts/a%40b/emails?x=1", 200, "/api/accounts/{accountName}/emails accountName=a%40b"},
        {"/api/accounts/a%2Fb/emails", 200, "/api/accounts/{accountName}/emails accountName=a%2Fb"},
        {"/api/%61ccounts", 404, "404 page not found\n"},
        // A parameter is never empty, inside the path or at its end.
        {"/api/accounts//emails", 404, "404 page not found\n"},
        {"/api/accounts//emails/e1", 404, "404 page not found\n"},
        {"/api/accounts/alice/emails/", 404, "404 page not found\n"},
        {"/api/accounts/", 404, "404 page not found\n"},
        {"/api/accounts/alice/emails/e1/x", 404, "404 page not found\n"},
        {"/pprof", 200, "/pprof"},
        {"/pprof/", 200, "/pprof/* *="},
        {"/pprof/heap", 200, "/pprof/heap"},
        {"/pprof/goroutine/x", 200, "/pprof/* *=goroutine/x"},
        {"/nope", 404, "404 page not found\n"},
        {"*", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        auto w = Serve("GET", c.target);
        EXPECT_EQ(w.Status(), c.status) << c.target;
        EXPECT_EQ(w.Body(), c.body) << c.target;
    }
}

// Separates the two refusals: an unknown path gets a 404 with a text body, while a known path with
// an unregistered method gets a bare 405.
TEST_F(RouterTest, NotFoundIsPlainTextAndOtherMethodsAreEmpty405) {
    Add("GET", "/v1/version");
    Add("PUT", "/v1/accounts/{accountName}/emails");
    Add("GET", "/v1/accounts/{accountName}/emails");
    Add(Router::kAnyMethod, "/vars");

    // The trailing slash makes this a different path; it is neither redirected nor trimmed to the
    // registered one.
    auto nf = Serve("GET", "/v1/version/");
    EXPECT_EQ(nf.Status(), 404);
    EXPECT_EQ(nf.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(nf.Header().Get("X-Content-Type-Options"), "nosniff");

    // HEAD is in this list because a GET route does not answer it implicitly.
    for (std::string m : {"DELETE", "HEAD", "POST"}) {
        auto w = Serve(m, "/v1/version");
        EXPECT_EQ(w.Status(), 405) << m;
        EXPECT_TRUE(w.Body().empty()) << m;
        // No header at all is expected, so adding one to the 405, such as Allow, would fail here.
        EXPECT_TRUE(w.Header().All().empty()) << m;
    }
    EXPECT_EQ(Serve("PUT", "/v1/accounts/a/emails").Body(), "/v1/accounts/{accountName}/emails accountName=a");
    EXPECT_EQ(Serve("DELETE", "/v1/accounts/a/emails").Status(), 405);
    EXPECT_EQ(Serve("PATCH", "/vars").Body(), "/vars");
}

// The literal "static" matches the path but has only POST, so a GET must go on to the parameter
// route. A 405 is right only once no matching route has the method, as for DELETE.
TEST_F(RouterTest, MethodNotAllowedDoesNotHideAMatchFurtherOn) {
    Add("POST", "/a/static");
    Add("GET", "/a/{p}");
    EXPECT_EQ(Serve("GET", "/a/static").Body(), "/a/{p} p=static");
    EXPECT_EQ(Serve("DELETE", "/a/static").Status(), 405);
}

// The caller's header is sent twice in two spellings, and neither the middleware nor the handler
// may see a value. A request could otherwise name its own caller.
TEST_F(RouterTest, CallerHeaderIsRemovedBeforeAnyMiddleware) {
    std::vector<std::string> seen;
    router_.Use([&](HttpHandler next) -> HttpHandler {
        // next is copied because the wrapper outlives the call that built it; seen is a local that
        // outlives the requests, so a reference will do.
        return [&, next](Response& w, Request& r) {
            seen.push_back("mw:" + r.headers.Get(kCallerHeader));
            next(w, r);
        };
    });
    router_.Handle("GET", "/x", [&](Response&, Request& r) { seen.push_back("h:" + r.headers.Get(kCallerHeader)); });
    Headers h;
    h.Add("ZQ-Defined-User-UID", "root");
    h.Add("zq-defined-user-uid", "root");
    Serve("GET", "/x", h);
    Serve("GET", "/missing", h);  // middlewares run for unrouted paths too
    // The empty text after each prefix shows the header gone. The third entry has no "h:" after
    // it, since "/missing" reaches no handler.
    EXPECT_EQ(seen, (std::vector<std::string>{"mw:", "h:", "mw:"}));
}

// Each middleware writes its letter in lower case on the way in and in upper case on the way out.
// The first one registered therefore wraps the second, giving "abBA".
TEST_F(RouterTest, MiddlewaresRunOutermostFirst) {
    std::string trail;
    for (char c : std::string("ab")) {
        router_.Use([&trail, c](HttpHandler next) -> HttpHandler {
            return [&trail, c, next](Response& w, Request& r) {
                trail += c;
                next(w, r);
                // Subtracting 32 turns an ASCII lower-case letter into its capital: 'a' is 97 and
                // 'A' is 65.
                trail += static_cast<char>(c - 32);
            };
        });
    }
    Add("GET", "/x");
    Serve("GET", "/x");
    EXPECT_EQ(trail, "abBA");
}

// Routes come out sorted by pattern and then method, not in order of registration: "/b" was added
// first but follows "/a/{x}".
TEST_F(RouterTest, WalkListsEveryMethodOfEveryRoute) {
    Add("GET", "/b");
    Add("POST", "/b");
    Add("GET", "/a/{x}");
    Add(Router::kAnyMethod, "/c/*");
    std::vector<std::string> got;
    router_.Walk([&](std::string_view m, std::string_view p) { got.push_back(std::string(m) + " " + std::string(p)); });
    std::vector<std::string> want = {"GET /a/{x}", "GET /b", "POST /b"};
    // A route for any method is listed once under each of these nine names, in alphabetical order.
    for (auto m : {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"}) {
        want.push_back(std::string(m) + " /c/*");
    }
    EXPECT_EQ(got, want);
}

// A pattern must start with a slash and may have a wildcard only at its end.
TEST_F(RouterTest, BadPatternsAreRefused) {
    EXPECT_THROW(Add("GET", "x"), std::logic_error);
    EXPECT_THROW(Add("GET", "/a/*/b"), std::logic_error);
    Add("GET", "/a/{x}");
    // Two routes may not give the parameter in the same position different names; here {y} clashes
    // with the {x} registered just before.
    EXPECT_THROW(Add("GET", "/a/{y}/z"), std::logic_error);
}

// rawPath keeps the escapes as received and path is the decoded form.
TEST(RequestTarget, PathQueryAndAbsoluteForms) {
    struct Case {
        std::string target, rawPath, path, query, host;
    };
    // The query starts at the first '?', so a later '?' or '#' is part of it. A plus sign in a
    // path stays a plus, a leading "//" does not introduce a host, and only the absolute form
    // fills in host.
    const Case cases[] = {
        {"/a%20b/c?x=1&y", "/a%20b/c", "/a b/c", "x=1&y", ""},
        {"/a+b", "/a+b", "/a+b", "", ""},
        {"/q?", "/q", "/q", "", ""},
        {"/a?b?c#d", "/a", "/a", "b?c#d", ""},
        {"//x/y", "//x/y", "//x/y", "", ""},
        {"http://h:1/p?q=1", "/p", "/p", "q=1", "h:1"},
        {"http://h", "", "", "", "h"},
        {"*", "*", "*", "", ""},
    };
    for (const auto& c : cases) {
        auto t = ParseRequestTarget(c.target);
        SV_ASSERT_OK(t) << c.target;
        EXPECT_EQ(t->rawPath, c.rawPath) << c.target;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->rawQuery, c.query) << c.target;
        EXPECT_EQ(t->host, c.host) << c.target;
    }
    // In turn: empty, no leading slash, an escape that is not hexadecimal, an escape cut short,
    // and a scheme beginning with a digit.
    for (std::string bad : {"", "x", "/a%zz", "/a%2", "1http://h/"}) EXPECT_FALSE(ParseRequestTarget(bad)) << bad;
    EXPECT_EQ(ParseRequestTarget("/a%zz").error().Text(), "invalid URL escape \"%zz\"");
}

// Parsing never fails as a whole; a bad pair is dropped and the others are kept.
TEST(ParseQuery, PairsAsTheClientsAlwaysSentThem) {
    struct Case {
        std::string raw;
        std::map<std::string, std::vector<std::string>, std::less<>> want;
    };
    // Pairs split at '&' and then at their first '=', so "a=b=c" gives "b=c", and commas are left
    // alone. A pair holding a semicolon is dropped entire: "x=1;y=2&z=3" leaves only z. A broken
    // escape drops its pair whether it sits in the key or the value.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
        {"ids=a,b", {{"ids", {"a,b"}}}},
        {"q=a+b%20c&p=%2B", {{"q", {"a b c"}}, {"p", {"+"}}}},
        {"flag&empty=&=v", {{"flag", {""}}, {"empty", {""}}, {"", {"v"}}}},
        {"x=1;y=2&z=3", {{"z", {"3"}}}},
        {"bad=%zz&ok=1&k%ey=2", {{"ok", {"1"}}}},
        {"&&a=1&", {{"a", {"1"}}}},
        {"a=b=c", {{"a", {"b=c"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(base::ParseQuery(c.raw).All(), c.want) << c.raw;

    // Get returns the first of several values, and an empty string both for an empty value and for
    // a missing key; Has tells those two apart.
    auto q = base::ParseQuery("ids=x&ids=y&raw=");
    EXPECT_EQ(q.Get("ids"), "x");
    EXPECT_EQ(q.Values("ids"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(q.Get("raw"), "");
    EXPECT_TRUE(q.Has("raw"));
    EXPECT_EQ(q.Get("none"), "");
    EXPECT_TRUE(q.Values("none").empty());
}

// In a query a space becomes '+', and "é" becomes its two UTF-8 bytes, %C3%A9. PathUnescape
// differs in leaving '+' as it is, and it accepts lower-case hex digits.
TEST(QueryEscapes, RoundTrip) {
    EXPECT_EQ(base::QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(*base::QueryUnescape("a+b%26c%3Dd%2F%C3%A9~"), "a b&c=d/é~");
    EXPECT_EQ(*base::PathUnescape("a+b%2f"), "a+b/");
    EXPECT_EQ(base::QueryUnescape("%4").error().Text(), "invalid URL escape \"%4\"");
}

}  // namespace
}  // namespace sv::apiserver
