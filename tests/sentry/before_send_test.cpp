#include <gtest/gtest.h>

#include "base/error.h"
#include "sentry/sentry.h"
#include "version/version.h"

namespace sv::sentry {
namespace {

Event withBody(std::string method, std::string body) {
    Event ev;
    ev.request = RequestData{};
    ev.request->method = std::move(method);
    ev.request->data = std::move(body);
    return ev;
}

TEST(BeforeSend, StampsBothTagsOverExistingOnes) {
    Event ev;
    ev.tags = {{"ip_address", "old"}, {"full_version", "old"}, {"other", "kept"}};
    Event out = BeforeSend(ev, "10.0.0.5");
    EXPECT_EQ(out.tags.at("ip_address"), "10.0.0.5");
    EXPECT_EQ(out.tags.at("full_version"), version::Full());
    EXPECT_EQ(out.tags.at("full_version").rfind("version=", 0), 0u);
    EXPECT_EQ(out.tags.at("other"), "kept");

    EXPECT_EQ(BeforeSend(Event{}, "").tags.at("ip_address"), "");
}

TEST(ServiceVersion, IsTheVersionPartOfTheFullText) {
    EXPECT_EQ(ServiceVersion(), "2.0.2-1");
    EXPECT_EQ(version::Full(), "version=" + ServiceVersion() + ", date=2025-01-16T09:13:27+0000");
}

TEST(BeforeSend, CutsOnlyLongPostAndPutBodies) {
    const std::string big(4097, 'x');
    struct Case {
        std::string method;
        std::string body;
        size_t want;
    };
    const Case cases[] = {
        {"POST", big, 4096},
        {"PUT", big, 4096},
        {"POST", std::string(4096, 'x'), 4096},
        {"POST", std::string(100000, 'x'), 4096},
        {"PATCH", big, 4097},
        {"post", big, 4097},
        {"GET", big, 4097},
        {"DELETE", big, 4097},
    };
    for (const auto& c : cases) {
        Event out = BeforeSend(withBody(c.method, c.body), "ip");
        EXPECT_EQ(out.request->data.size(), c.want) << c.method << " " << c.body.size();
    }
}

TEST(BeforeSend, CutsBytesEvenInsideACharacter) {
    // 4095 ASCII bytes, then a two-byte character straddling the limit.
    std::string body = std::string(4095, 'a') + "\xc3\xa9" + "tail";
    Event out = BeforeSend(withBody("POST", body), "");
    ASSERT_EQ(out.request->data.size(), 4096u);
    EXPECT_EQ(out.request->data.back(), '\xc3');
}

TEST(BeforeSend, LeavesEventsWithoutRequestAlone) {
    Event ev;
    ev.message = "m";
    Event out = BeforeSend(ev, "1.2.3.4");
    EXPECT_FALSE(out.request);
    EXPECT_EQ(out.message, "m");
}

TEST(ContextBasedModifier, PrefixesByTheContextsEnd) {
    const base::Error other("boom");
    struct Case {
        std::string name;
        base::Error err;
        Fingerprint in, want;
    };
    const Case cases[] = {
        {"canceled", base::ErrCanceled(), {"save"}, {"context_canceled", "save"}},
        {"deadline", base::ErrDeadlineExceeded(), {"save"}, {"deadline_exceeded", "save"}},
        {"wrapped deadline",
         base::Wrapf(base::ErrDeadlineExceeded(), "save failed: {}", base::ErrDeadlineExceeded()),
         {"zavozedi", "decode"},
         {"deadline_exceeded", "zavozedi", "decode"}},
        {"wrapped cancel over deadline",
         base::Wrapf(base::ErrCanceled(), "x: {}", base::ErrCanceled()),
         {"a"},
         {"context_canceled", "a"}},
        // Same text, other identity: not a context's end.
        {"look-alike", base::Error("context canceled"), {"save"}, {"save"}},
        {"other", other, {"save"}, {"save"}},
        {"flattened", base::Errorf("x: {}", base::ErrCanceled()), {"save"}, {"save"}},
    };
    for (const auto& c : cases) {
        const Fingerprint given = c.in;
        EXPECT_EQ(ContextBasedModifier(given, c.err), c.want) << c.name;
        EXPECT_EQ(given, c.in) << c.name;
    }
}

}  // namespace
}  // namespace sv::sentry
