// The access steps one by one, and as the route table puts them before the handlers.
#include <gtest/gtest.h>

#include "apiserver/fakes.h"

namespace sv::apiserver {
namespace {

using testing::Fixture;

// A StepResult flattened to two plain values, so that a table row can state the expected result. A
// step that passes is status 200 with an empty text.
struct Outcome {
    int status;
    std::string err;  // "" when the step passes
};

Outcome outcome(const StepResult& r) { return {r.status, r.err ? r.err->Text() : ""}; }

// The step skips seven bytes, the length of "Bearer ", without looking at what they are, and
// compares the rest exactly. A header of seven bytes or fewer is a size error, so "Bearer " fails
// on its size while "Bearer x" gets as far as the comparison.
TEST(Access, TokenStepComparesAllButTheFirstSevenBytes) {
    Fixture f;
    struct Case {
        std::optional<std::string> auth;
        std::string token;
        Outcome want;
    };
    // The two-space row leaves " tok123" after the seven bytes, which differs from the token by
    // its leading space. The tok1234 and tok12 rows show that neither a longer nor a shorter value
    // sharing a prefix is accepted.
    const Case cases[] = {
        {std::nullopt, "tok123", {401, "wrong auth header size"}},
        {"Bearer", "tok123", {401, "wrong auth header size"}},
        {"Bearer ", "tok123", {401, "wrong auth header size"}},
        {"Bearer tok123", "tok123", {200, ""}},
        {"XXXXXXXtok123", "tok123", {200, ""}},
        {"bearer:tok123", "tok123", {200, ""}},
        {"Bearer wrong", "tok123", {401, "unexpected token"}},
        {"Bearer tok1234", "tok123", {401, "unexpected token"}},
        {"Bearer tok12", "tok123", {401, "unexpected token"}},
        {"Bearer  tok123", "tok123", {401, "unexpected token"}},
        // An empty configured token refuses everybody: the token part has at least one byte.
        {"Bearer x", "", {401, "unexpected token"}},
    };
    Response w;
    for (const auto& c : cases) {
        // The step reads the token from the global configuration when it runs, so one server can
        // serve all the rows.
        config::Instance().Server.RspamdToken = c.token;
        Headers h;
        if (c.auth) h.Add("authorization", *c.auth);
        auto r = Request::Make("POST", "/quarantine/api/v1/emails", h);
        // The flag starts false for each row, so a lift in an accepted row cannot leak into the
        // next one.
        bool lifted = false;
        r.liftTimeLimits = [&] { lifted = true; };
        auto got = outcome(f.server->isRspamd(w, r));
        EXPECT_EQ(got.status, c.want.status) << c.auth.value_or("(none)");
        EXPECT_EQ(got.err, c.want.err) << c.auth.value_or("(none)");
        // Only the token frees the connection from its time limits.
        EXPECT_EQ(lifted, c.want.status == 200) << c.auth.value_or("(none)");
    }
    // The last row left the configured token empty; put a usable one back before getToken is
    // called.
    config::Instance().Server.RspamdToken = "tok123";

    Headers h;
    h.Add("Authorization", "Bearer tok123");
    auto r = Request::Make("POST", "/x", h);
    auto tok = f.server->getToken(w, r);
    ASSERT_TRUE(tok.resp);
    // The answer is a bare JSON string, so the quotes are part of the expected text.
    EXPECT_EQ(base::json::Encode(*tok.resp->ToJSON()).value(), "\"tok123\"");
}

TEST(Access, ContentTypeOnlyForPost) {
    Fixture f;
    struct Case {
        std::string method;
        std::optional<std::string> type;
        Outcome want;
    };
    // For POST the value is compared whole and with case: a charset parameter or other capitals
    // are refused, and a missing header is reported as an empty type. PUT and GET pass whatever
    // the header holds.
    const Case cases[] = {
        {"POST", "application/octet-stream", {200, ""}},
        {"POST",
         "application/octet-stream; charset=x",
         {400, "wrong Content-type 'application/octet-stream; charset=x'"}},
        {"POST", "Application/Octet-Stream", {400, "wrong Content-type 'Application/Octet-Stream'"}},
        {"POST", std::nullopt, {400, "wrong Content-type ''"}},
        {"PUT", "text/plain", {200, ""}},
        {"GET", std::nullopt, {200, ""}},
    };
    Response w;
    for (const auto& c : cases) {
        Headers h;
        if (c.type) h.Add("Content-Type", *c.type);
        auto r = Request::Make(c.method, "/x", h);
        auto got = outcome(f.server->isValidContentType(w, r));
        EXPECT_EQ(got.status, c.want.status) << c.method << " " << c.type.value_or("(none)");
        EXPECT_EQ(got.err, c.want.err);
    }
}

TEST(Access, IdentityComesFromTheConnectionAndReplacesTheHeader) {
    Fixture f;
    Response w;
    auto r = f.AsUser("alice", "GET", "/x");
    // Header names ignore case, so both spellings land under the caller header. The step has to
    // drop both values and leave just the name found through the connection; a leftover "root"
    // would let a client choose its own identity.
    r.headers.Add("ZQ-DEFINED-USER-UID", "root");
    r.headers.Add("zq-defined-user-uid", "root");
    EXPECT_EQ(outcome(f.server->propagateAccountName(w, r)).status, 200);
    EXPECT_EQ(r.headers.Values(kCallerHeader), (std::vector<std::string>{"alice"}));

    // Over TCP, or after the connection left the registry, there is no connection to ask.
    for (std::string remote : {"127.0.0.1:40000", "999999"}) {
        auto tcp = Request::Make("GET", "/x");
        tcp.remoteAddr = remote;
        auto got = outcome(f.server->propagateAccountName(w, tcp));
        EXPECT_EQ(got.status, 401) << remote;
        EXPECT_EQ(got.err, "wrong connection type") << remote;
        // A refused request does not gain a caller header either, so a later step could not
        // mistake it for an identified one.
        EXPECT_FALSE(tcp.headers.Has(kCallerHeader));
    }
    // The last lookup carries kNoConnection: the provider is asked with that value when no
    // registered connection matches the remote address.
    EXPECT_EQ(f.users->lookups.back(), users::kNoConnection);
}

TEST(Access, RootAndPermitSteps) {
    Fixture f;
    struct Case {
        std::string caller;  // "" : no caller header
        std::string account;
        Outcome root, permit;
    };
    // isRoot accepts the exact name "root". isPermit accepts root for another's account, or a
    // caller equal to the account name with case respected, so "Bob" may not act for "bob". A
    // missing caller header counts as an empty name and is refused by both steps.
    const Case cases[] = {
        {"root", "bob", {200, ""}, {200, ""}},
        {"bob", "bob", {403, "bob is not a root user: Forbidden"}, {200, ""}},
        {"alice",
         "bob",
         {403, "alice is not a root user: Forbidden"},
         {403, "accountName and userName are not equal: 'bob', 'alice'"}},
        {"Bob",
         "bob",
         {403, "Bob is not a root user: Forbidden"},
         {403, "accountName and userName are not equal: 'bob', 'Bob'"}},
        {"",
         "bob",
         {403, " is not a root user: Forbidden"},
         {403, "accountName and userName are not equal: 'bob', ''"}},
    };
    Response w;
    for (const auto& c : cases) {
        auto r = Request::Make("GET", "/x");
        // An empty caller leaves the header out altogether instead of setting it to an empty
        // value.
        if (!c.caller.empty()) r.headers.Set(kCallerHeader, c.caller);
        r.params = {{"accountName", c.account}};
        auto root = outcome(f.server->isRoot(w, r));
        auto permit = outcome(f.server->isPermit(w, r));
        EXPECT_EQ(root.status, c.root.status) << c.caller;
        EXPECT_EQ(root.err, c.root.err) << c.caller;
        EXPECT_EQ(permit.status, c.permit.status) << c.caller;
        EXPECT_EQ(permit.err, c.permit.err) << c.caller;
    }
}

// The refusals name what came in the request, but a few KiB of it at most.
TEST(Access, RefusalsKeepAFewKiBOfTheNamesTheyRepeat) {
    Fixture f;
    Response w;
    const std::string huge(1 << 20, 'a');
    // The cut form keeps the first kMaxLoggedBytes bytes and then gives the full length: 1 << 20
    // is 1048576 bytes.
    const std::string cut = std::string(kMaxLoggedBytes, 'a') + "\u2026(1048576 bytes)";
    auto r = Request::Make("GET", "/x");
    r.headers.Set(kCallerHeader, "alice");
    // Names are cut one by one: the huge account name is shortened while 'alice' beside it stays
    // whole.
    r.params = {{"accountName", huge}};
    EXPECT_EQ(outcome(f.server->isPermit(w, r)).err, "accountName and userName are not equal: '" + cut + "', 'alice'");
    r.headers.Set(kCallerHeader, huge);
    EXPECT_EQ(outcome(f.server->isRoot(w, r)).err, cut + " is not a root user: Forbidden");
    Headers h;
    h.Add("Content-Type", huge);
    auto post = Request::Make("POST", "/x", h);
    EXPECT_EQ(outcome(f.server->isValidContentType(w, post)).err, "wrong Content-type '" + cut + "'");
}

TEST(Access, RoutesRunTheirSteps) {
    Fixture f;
    struct Case {
        std::string user;  // "" : over TCP
        std::string method, target;
        int status;
    };
    // "nobody" is an ordinary user who may list its own mail but not another's, while root may
    // list both. Version and health answer 200 without any identity, and the mail upload over TCP
    // answers 401 because it carries no token.
    const Case cases[] = {
        {"", "GET", "/quarantine/api/v1/accounts/x/emails", 401},
        {"nobody", "GET", "/quarantine/api/v1/accounts/other/emails", 403},
        {"nobody", "GET", "/quarantine/api/v1/accounts/nobody/emails", 200},
        {"root", "GET", "/quarantine/api/v1/accounts/other/emails", 200},
        {"nobody", "GET", "/quarantine/api/v1/accounts/other/emails/e1", 403},
        {"nobody", "PUT", "/quarantine/api/v1/accounts/other/emails?ids=a&operation=delete", 403},
        {"", "GET", "/quarantine/api/v1/version", 200},
        {"", "GET", "/health", 200},
        {"", "POST", "/quarantine/api/v1/emails", 401},
    };
    for (const auto& c : cases) {
        Request r = c.user.empty() ? Request::Make(c.method, c.target) : f.AsUser(c.user, c.method, c.target);
        if (c.user.empty()) r.remoteAddr = "127.0.0.1:1234";
        // If this header survived the identity step, the second row would be judged as root and
        // answer 200 instead of 403.
        r.headers.Add("zq-defined-user-uid", "root");  // never believed
        EXPECT_EQ(f.Serve(std::move(r)).Status(), c.status) << c.user << " " << c.method << " " << c.target;
    }
    // The refused PUT with operation=delete, above all, must stop at the access steps and never
    // reach the controller.
    EXPECT_TRUE(f.ctrl->calls.empty());
}

}  // namespace
}  // namespace sv::apiserver
