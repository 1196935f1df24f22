#include "activitymonitor/incr_spam.h"

#include "models/am/transform.h"

namespace sv::activitymonitor {

base::Status IncrSpam(const base::Context& ctx, const zavozedi::models::ZavozediReq& req) {
    // The verdict route's bound: a stored request is no more trusted than a verdict call, and an unbounded count
    // would overflow every sum it reaches.
    if (req.RcptCount < 1 || req.RcptCount > zavozedi::models::kMaxRcptCount) {
        return base::Fail(base::Errorf("wrong count '{}' in zavozedi request", req.RcptCount));
    }
    auto objects = models::am::TransformRateSoReq(&req);
    if (!objects) {
        return base::Fail(base::Wrap(objects.error(), "increment spam failed cause build objects failed"));
    }
    for (auto& so : *objects) {
        if (auto st = so->IncrementSpamMessages(ctx); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to increment spam"));
        }
    }
    return base::Ok();
}

}  // namespace sv::activitymonitor
