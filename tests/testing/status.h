#pragma once
// Assertions on base::Status and base::Result<T> that print the error's text when they fail:
//   SV_ASSERT_OK(tx.Exec(...));
//   SV_EXPECT_OK(r) << "for " << c.name;
#include <gtest/gtest.h>

#include "base/error.h"

namespace sv::testing {

template <typename T>
::testing::AssertionResult IsOk(const char* expr, const std::expected<T, base::Error>& r) {
    if (r.has_value()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expr << " failed: " << r.error().Text();
}

}  // namespace sv::testing

#define SV_EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::sv::testing::IsOk, expr)
#define SV_ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::sv::testing::IsOk, expr)
