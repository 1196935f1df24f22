/*
 * Checks how an error from a verdict analysis becomes an HTTP status and message, first on
 * hand-built errors and then on errors a real analyzer returns. MapVerdictError answers 499 with a
 * "zavozedi failed: " prefix when the error wraps the cancelled-context error; the other errors
 * tried here become 500 with their text unchanged. The fixture supplies one request, and the chain
 * test passes what Analyze returns straight into the same mapping. Both halves therefore have to
 * agree on the identity of the wrapped error, since matching on text would confuse look-alikes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "activitymonitor/http_api.h"
#include "activitymonitor/zavozedi.h"
#include "base/context.h"
#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::activitymonitor {
namespace {

namespace zm = zavozedi::models;

TEST(MapVerdictError, OnlyACancelledContextIs499) {
    const base::Error other("empty accounts map");
    struct Case {
        base::Error err;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {base::Wrapf(base::Wrapf(base::ErrCanceled(), "se populate failed: {}", base::ErrCanceled()),
                     "plugin rate failed: {}", "se populate failed: context canceled"),
         499, "zavozedi failed: plugin rate failed: se populate failed: context canceled"},
        {base::ErrCanceled(), 499, "zavozedi failed: context canceled"},
        {base::Wrapf(base::ErrDeadlineExceeded(), "failed to increment ham: {}", base::ErrDeadlineExceeded()), 500,
         "failed to increment ham: context deadline exceeded"},
        {other, 500, "empty accounts map"},
        // The text alone is not the cancellation.
        {base::Error("context canceled"), 500, "context canceled"},
    };
    for (const auto& c : cases) {
        auto got = MapVerdictError(c.err);
        EXPECT_EQ(got.status, c.status) << c.text;
        EXPECT_EQ(got.err.Text(), c.text);
        // The cause stays attached for the fingerprint modifier.
        EXPECT_EQ(base::Is(got.err, base::ErrCanceled()), base::Is(c.err, base::ErrCanceled())) << c.text;
        EXPECT_EQ(base::Is(got.err, base::ErrDeadlineExceeded()), base::Is(c.err, base::ErrDeadlineExceeded()));
    }
    // On the 500 path the error comes back as the one passed in, with no prefix or new wrapper.
    EXPECT_TRUE(MapVerdictError(other).err.SameAs(other));
}

class VerdictStatusTest : public models::am::testing::AMFixture {
protected:
    static zm::ZavozediReq Req() {
        zm::ZavozediReq r;
        r.Accounts = {{"acme", {{"acme.test", std::nullopt}}}};
        r.AuthName = "carol@acme.test";
        r.RcptCount = 1;
        return r;
    }
};

// The chain's errors keep the context's identity all the way to the route's mapping.
TEST_F(VerdictStatusTest, EndedContextsThroughTheChain) {
    // The empty plugin list is here because Analyze has to notice an ended context even when no
    // plugin runs.
    for (const auto& plugins : std::vector<std::vector<std::string>>{{"rate"}, {"pbl", "age"}, {}}) {
        auto z = NewZavozedi(plugins);
        SV_ASSERT_OK(z);

        auto [cancelled, cancel] = base::WithCancel(Ctx());
        // Cancelling before Analyze starts keeps the outcome independent of timing.
        cancel();
        auto r = (*z)->Analyze(cancelled, Req());
        ASSERT_FALSE(r.has_value());
        auto m = MapVerdictError(r.error());
        EXPECT_EQ(m.status, 499) << r.error().Text();
        EXPECT_EQ(m.err.Text(), "zavozedi failed: " + r.error().Text());
        EXPECT_TRUE(m.err.Text().ends_with("context canceled")) << m.err.Text();

        // A zero timeout has already expired. stop() waits until after Analyze, so the deadline
        // and not a cancellation is what ended this context.
        auto [expired, stop] = base::WithTimeout(Ctx(), std::chrono::nanoseconds(0));
        r = (*z)->Analyze(expired, Req());
        stop();
        ASSERT_FALSE(r.has_value());
        m = MapVerdictError(r.error());
        EXPECT_EQ(m.status, 500) << r.error().Text();
        EXPECT_TRUE(base::Is(m.err, base::ErrDeadlineExceeded())) << m.err.Text();
        EXPECT_TRUE(m.err.Text().ends_with("context deadline exceeded")) << m.err.Text();
    }
    // After six refused runs the table is still empty: an ended context leaves no counts behind.
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats"), "0");
}

}  // namespace
}  // namespace sv::activitymonitor
