// The status assertions pass on success and print the error's text, causes included, on failure.
#include "testing/status.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace sv::testing {
namespace {

// A free function, because EXPECT_FATAL_FAILURE runs its statement in a function of its own, where
// a test's local variables cannot be used.
base::Status Failing() { return base::Fail(base::Wrap(base::Errorf("disk full"), "failed to write {}", "/q/a")); }
base::Result<int> FailingInt() { return base::Fail(base::Errorf("no such account")); }

TEST(StatusAssertions, PassOnSuccess) {
    SV_EXPECT_OK(base::Ok());
    SV_ASSERT_OK(base::Result<int>(7));
    base::Result<std::string> r = std::string("x");
    SV_EXPECT_OK(r) << "never printed";
}

TEST(StatusAssertions, ExpectPrintsTheExpressionAndTheErrorText) {
    EXPECT_NONFATAL_FAILURE(SV_EXPECT_OK(Failing()), "Failing() failed: failed to write /q/a: disk full");
    // Text streamed into the macro follows the error on a new line.
    EXPECT_NONFATAL_FAILURE(SV_EXPECT_OK(FailingInt()) << "for alice", "no such account\nfor alice");
}

TEST(StatusAssertions, AssertPrintsTheErrorTextAndStops) {
    EXPECT_FATAL_FAILURE(SV_ASSERT_OK(FailingInt()), "FailingInt() failed: no such account");
    // The check accepts exactly one failure. Had the assertion not returned, ADD_FAILURE would add
    // a second and this check would fail.
    EXPECT_FATAL_FAILURE(
        {
            SV_ASSERT_OK(Failing());
            ADD_FAILURE() << "ran on after a failed assertion";
        },
        "disk full");
}

TEST(StatusAssertions, EvaluateTheirExpressionOnce) {
    int calls = 0;
    auto counted = [&calls]() -> base::Status {
        ++calls;
        return base::Ok();
    };
    // The macro uses its argument both as text and as a value; one call from each of these two
    // lines gives 2.
    SV_EXPECT_OK(counted());
    SV_ASSERT_OK(counted());
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace sv::testing
