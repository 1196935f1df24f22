#pragma once
// The installation's identifiers that every statistics record and request carries: the installation identifier
// (ZEFA), its token and the server identifier (the license id). Read from their files by Init, then kept fresh by a
// refresher task that runs for the rest of the process.
#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace sv::stat::environment {

// The value of each identifier until a read succeeds.
inline constexpr std::string_view kUninitialized = "uninitialized";
// The refresh period when Environment.CheckInterval is below one second.
inline constexpr std::chrono::minutes kDefaultCheckInterval{30};

// Reads the three files once and starts the refresher; fails (and starts nothing) when a read fails. Called once,
// when the statistics collector starts.
[[nodiscard]] base::Status Init();

// The current values; each takes the lock only to copy its text.
std::string ZEFA();
std::string Token();
std::string LicenseID();

// ---- the pieces of Init and of the refresher ----

struct ZEFAFiles {
    std::string zefa;
    std::string token;
};
// Environment.ZEFAFile and Environment.ZEFATokenFile, trimmed of white space.
[[nodiscard]] base::Result<ZEFAFiles> readZEFA();
// The "id" of the JSON object in Environment.LicenseFile ("" when it has none).
[[nodiscard]] base::Result<std::string> readLicenseId();
[[nodiscard]] base::Status initZEFA();
[[nodiscard]] base::Status initLicenseID();

void setZEFA(std::string v);
void setToken(std::string v);
void setLicenseId(std::string v);

// Environment.CheckInterval, or 30 minutes when that is below one second.
std::chrono::nanoseconds RefreshPeriod(std::chrono::nanoseconds configured);
// One refresh: both reads must succeed before anything is stored (three separate stores).
void updateEnvironmentVariables();
// The refresher: updateEnvironmentVariables at the end of every period until ctx ends. Init runs it on a task of its
// own with a context that never ends.
void RunRefresher(const base::Context& ctx, std::chrono::nanoseconds period);

}  // namespace sv::stat::environment
