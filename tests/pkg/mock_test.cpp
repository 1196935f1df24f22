/*
 * Checks that exactly one spelling of the setting turns the mock on, and that the compiled-in
 * answer agrees with the macro this test was built with.
 */
#include "pkg/mock.h"

#include <gtest/gtest.h>

#include "testing/status.h"

namespace sv::pkg {
namespace {

TEST(MockTest, OnlyTheExactLowerCaseYesSwitchesItOn) {
    EXPECT_TRUE(MockEnabled("yes"));
    for (const char* s : {"", "Yes", "YES", "yes ", " yes", "y", "true", "1", "on"}) {
        EXPECT_FALSE(MockEnabled(s)) << '"' << s << '"';
    }
}

TEST(MockTest, FollowsTheBuildSetting) {
#ifdef SV_TEST_WITH_MOCK
    SV_EXPECT_OK(WithMock());
#else
    EXPECT_FALSE(WithMock());
#endif
}

}  // namespace
}  // namespace sv::pkg
