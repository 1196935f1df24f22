/*
 * Stores the new server limits, then empties the object cache, because cached objects carry Limits
 * already resolved against the old defaults.
 */
#include "models/am/proxy/proxy.h"

#include "models/am/so_cache.h"

namespace sv::models::am::proxy {

base::Status UpdateServerLimits(const base::Context& ctx, const serverlimits::ServerLimits& limits) {
    if (auto st = serverlimits::CachedInstance().UpdateServerLimits(ctx, limits); !st) return st;
    DropSenderObjectsCache();
    return base::Ok();
}

}  // namespace sv::models::am::proxy
