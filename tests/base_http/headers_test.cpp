#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sv::base
