#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http_client.h"

namespace sv::base {
namespace {

TEST(Headers, LookupIgnoresCase) {
    Headers h{{"Content-Type", "application/json"}, {"X-Sentry-Rate-Limits", "60:error"}};
    h.Add("set-cookie", "a=1");
    h.Add("Set-Cookie", "b=2");
    EXPECT_EQ(h.Get("content-type"), "application/json");
    EXPECT_EQ(h.Get("X-SENTRY-RATE-LIMITS"), "60:error");
    EXPECT_EQ(h.Get("Missing"), "");
    EXPECT_FALSE(h.Has("Missing"));
    EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    h.Set("Set-Cookie", "c=3");
    EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
    h.Del("CONTENT-type");
    EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(HttpClient, MethodTitle) {
    EXPECT_EQ(MethodTitle("POST"), "Post");
    EXPECT_EQ(MethodTitle("GET"), "Get");
    EXPECT_EQ(MethodTitle("DELETE"), "Delete");
    EXPECT_EQ(MethodTitle("put"), "put");  // only the tail is lowered
    EXPECT_EQ(MethodTitle(""), "Get");
}

TEST(HttpClient, CheckURL) {
    struct Case {
        std::string url;
        std::string want;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"http://h/api/v2/send-message/SV_ZQ_API_CALLS", ""},
        {"http://h/a%20b%7E", ""},
        {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
        {"http://h/a%zz", R"(parse "http://h/a%zz": invalid URL escape "%zz")"},
        {"http://h/a%2", R"(parse "http://h/a%2": invalid URL escape "%2")"},
    };
    for (const auto& c : cases) {
        auto bad = CheckURL(c.url);
        EXPECT_EQ(bad ? bad->Text() : "", c.want) << c.url;
    }
}

}  // namespace
}  // namespace sv::base
