#pragma once
// Changes of the server-wide limits that also empty the sender-object cache.
#include "base/context.h"
#include "base/error.h"
#include "models/am/serverlimits/server_limits.h"

namespace sv::models::am::proxy {

// Through serverlimits::CachedInstance(): stores and caches the new limits (a mode other than 1 or 2 becomes 1),
// then, on success, empties the sender-object cache (also when the values did not change). On error nothing
// else happens and the error is returned unchanged.
[[nodiscard]] base::Status UpdateServerLimits(const base::Context& ctx, const serverlimits::ServerLimits& limits);

}  // namespace sv::models::am::proxy
