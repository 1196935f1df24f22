#include "sentry/dsn.h"

#include <gtest/gtest.h>

#include "testing/status.h"

namespace sv::sentry {
namespace {

TEST(Dsn, ParsesTheServiceAddress) {
    struct Case {
        std::string dsn, url, key, project;
    };
    const Case cases[] = {
        {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc", "42"},
        {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "abc", "7"},
        {"https://abc:s3cr3t@host/sentry/5", "https://host/sentry/api/5/envelope/", "abc", "5"},
        {"https://abc@host/a/b/5/", "https://host/a/b/api/5/envelope/", "abc", "5"},
        {"http://abc@[::1]:8080/3", "http://[::1]:8080/api/3/envelope/", "abc", "3"},
        {"https://abc@host/9?timeout=1", "https://host/api/9/envelope/", "abc", "9"},
    };
    for (const auto& c : cases) {
        auto d = Dsn::Parse(c.dsn);
        SV_ASSERT_OK(d) << c.dsn;
        EXPECT_EQ(d->EnvelopeURL(), c.url) << c.dsn;
        EXPECT_EQ(d->PublicKey(), c.key) << c.dsn;
        EXPECT_EQ(d->ProjectID(), c.project) << c.dsn;
    }
}

TEST(Dsn, RefusesBrokenOnesWithoutShowingTheKey) {
    struct Case {
        std::string dsn, err;
    };
    const Case cases[] = {
        {"", "invalid dsn: missing scheme"},
        {"secretkey@host/1", "invalid dsn: missing scheme"},
        {"ftp://secretkey@host/1", "invalid dsn: unsupported scheme \"ftp\""},
        {"https://host/1", "invalid dsn: missing public key"},
        {"https://:pw@host/1", "invalid dsn: missing public key"},
        {"https://secretkey@/1", "invalid dsn: missing host"},
        {"https://secretkey@host:x/1", "invalid dsn: bad port"},
        {"https://secretkey@host:/1", "invalid dsn: bad port"},
        {"https://secretkey@host:70000/1", "invalid dsn: bad port"},
        {"https://secretkey@host", "invalid dsn: missing project id"},
        {"https://secretkey@host/", "invalid dsn: missing project id"},
        {"https://secretkey@[::1/1", "invalid dsn: bad host"},
    };
    for (const auto& c : cases) {
        auto d = Dsn::Parse(c.dsn);
        ASSERT_FALSE(d) << c.dsn;
        EXPECT_EQ(d.error().Text(), c.err) << c.dsn;
        EXPECT_EQ(d.error().Text().find("secretkey"), std::string::npos);
    }
}

TEST(Dsn, AuthHeaderCarriesTheKey) {
    auto d = Dsn::Parse("https://abc@host/1");
    SV_ASSERT_OK(d);
    EXPECT_EQ(d->AuthHeader("sv-quarantine/2.0.2-1"),
              "Sentry sentry_version=7, sentry_client=sv-quarantine/2.0.2-1, sentry_key=abc");
    auto legacy = Dsn::Parse("https://abc:def@host/1");
    SV_ASSERT_OK(legacy);
    EXPECT_EQ(legacy->AuthHeader("c/1"),
              "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc, sentry_secret=def");
}

}  // namespace
}  // namespace sv::sentry
