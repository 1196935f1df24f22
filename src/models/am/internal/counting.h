#pragma once
// Ham and spam rows of so_stats for a counted set of one to three objects.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sv::models::am::internal {

// One multi-row INSERT of (so_id, ham_count = count, timestamp = the model's now) in one transaction.
[[nodiscard]] base::Status IncrementHam(const base::Context& ctx, const std::vector<std::string>& ids, int64_t count);

// Turns the latest raw ham row of each object into a spam row (ham_count 0, spam_count = count, timestamp now) in
// one transaction. A changed-row count other than the set's size is reported with the fingerprint ["save"] and
// committed nonetheless.
[[nodiscard]] base::Status IncrementSpam(const base::Context& ctx, const std::vector<std::string>& ids, int64_t count);

}  // namespace sv::models::am::internal
