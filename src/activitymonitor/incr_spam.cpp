#include "activitymonitor/incr_spam.h"

#include "models/am/transform.h"

namespace sv::activitymonitor {

base::Status IncrSpam(const base::Context& ctx, const zavozedi::models::ZavozediReq& req) {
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
