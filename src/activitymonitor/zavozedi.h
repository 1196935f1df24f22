#pragma once
// The verdict chain: the request's edge sender objects through the configured plug-ins, then counted as ham.
#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/plugin.h"
#include "activitymonitor/zavozedi/models/zavozedi_req.h"
#include "activitymonitor/zavozedi/models/zavozedi_response.h"
#include "log/log.h"

namespace sv::activitymonitor {

class Zavozedi {
public:
    // A verdict of at most this many edge objects runs on one database connection from its first statement to its
    // last; a larger one takes the connection for each statement in its account's turn.
    static constexpr size_t kHeldObjects = 8;

    // Plug-ins always run in the fixed order pbl, spbl, whitelist, rate, age, burst.
    explicit Zavozedi(std::vector<std::unique_ptr<Plugin>> plugins);

    // TransformRateSoReq's error unchanged; "plugin %s failed: %w"; "failed to increment ham: %w".
    [[nodiscard]] base::Result<zavozedi::models::ZavozediResponse> Analyze(
        const base::Context& ctx, const zavozedi::models::ZavozediReq& req) const;

    // One entry per (type, name), its hits in chain order.
    static zavozedi::models::ZavozediResponse mergePluginResults(const std::vector<PluginResults>& lists,
                                                                 size_t objects);

    const std::vector<std::unique_ptr<Plugin>>& Plugins() const { return plugins_; }
    const log::Logger& Logger() const { return logger_; }

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    log::Logger logger_;
};

// Names must be exact ("pbl", "spbl", "whitelist", "rate", "age", "burst"); the first other one gives
// "unknown zavozedi plugin name %q". A name given twice runs once; the configured order has no effect.
[[nodiscard]] base::Result<std::unique_ptr<Zavozedi>> NewZavozedi(const std::vector<std::string>& names);

}  // namespace sv::activitymonitor
