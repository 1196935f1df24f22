#pragma once
// The rate-limit decision's result and the objects recently found over their limits.
//
//   auto r = edge->RateLimited(ctx, periodLastHour);       // Result<RateLimitResult>
//   if (r && r->RateLimited) { ... r->Cause.SoType, r->Cause.SoName ... }
//
//   auto tx = db::AMDB().Begin(ctx);
//   auto ids = GetRateLimitedSoIds(ctx, *tx);              // so_rate_limited rows of the last 3600 s
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/sql.h"
#include "models/am/constants/constants.h"

namespace sv::models::am {

struct RateLimitCause {
    constants::SoType SoType{0};  // 0 when not limited
    std::string SoName;           // empty when not limited

    bool operator==(const RateLimitCause&) const = default;
};

struct RateLimitResult {
    bool RateLimited = false;
    RateLimitCause Cause;

    bool operator==(const RateLimitResult&) const = default;
};

// The so_id of every so_rate_limited row whose timestamp is later than now - 3600 (the model clock), read on the
// caller's open transaction, in the database's order. A failed query is logged ("failed to query DB") and returned
// unchanged; a failed read gives "faield to scan id: %w".
[[nodiscard]] base::Result<std::vector<std::string>> GetRateLimitedSoIds(const base::Context& ctx, db::Querier& tx);

}  // namespace sv::models::am
