#pragma once
// One-off repair of an old installation's script statistics, run by `run` at start.
//
//   if (auto st = sync::RemoveInconsistentScriptsStat(root, false); !st) { report; Fatal("sync failed", ...); }
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sv::models::am::sync {

// "remove_script_stat_pre_1.5.3": the action's name and its marker in so_sync.
inline constexpr std::string_view kRemoveScriptStatAction = "remove_script_stat_pre_1.5.3";

// With the service's own version (version::Version()).
[[nodiscard]] base::Status RemoveInconsistentScriptsStat(const base::Context& ctx, bool force);

// Runs when force is on or svVersion is not later than "1.5.3-1" compared as text, and the marker is not yet in
// so_sync: removes the raw rows of scripts and both script aggregate tables and stores the marker, in one
// transaction; each statement runs whatever the others did and their failures are collected
// ("%s failed with: %s").
[[nodiscard]] base::Status removeScriptStatAsOf(const base::Context& ctx, bool force, std::string_view svVersion);

}  // namespace sv::models::am::sync
