#pragma once
// The spam count of a held message: its analysis request's sender objects, each counted as spam.
#include "activitymonitor/zavozedi/models/zavozedi_req.h"
#include "base/context.h"
#include "base/error.h"

namespace sv::activitymonitor {

// Builds the request's edge objects and runs IncrementSpamMessages of each in turn under ctx, stopping at the first
// failure (the objects before it stay counted). Errors: "increment spam failed cause build objects failed: %w",
// "failed to increment spam: %w". Sets no deadline and logs nothing: the caller gives it one (30 s) and reports.
[[nodiscard]] base::Status IncrSpam(const base::Context& ctx, const zavozedi::models::ZavozediReq& req);

}  // namespace sv::activitymonitor
