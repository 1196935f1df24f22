#pragma once
// An analysis request turned into the edge sender objects that its message is counted against.
#include <memory>
#include <vector>

#include "activitymonitor/zavozedi/models/zavozedi_req.h"
#include "base/error.h"
#include "models/am/sender_object.h"

namespace sv::models::am {

using EdgeObjects = std::vector<std::unique_ptr<EdgeSenderObjectAPI>>;

// No database work: new objects, or copies from the sender-object cache, each with the recipient count. A null
// request gives no objects. Absent and empty optional texts are alike.
[[nodiscard]] base::Result<EdgeObjects> TransformRateSoReq(const activitymonitor::zavozedi::models::ZavozediReq* req);

}  // namespace sv::models::am
