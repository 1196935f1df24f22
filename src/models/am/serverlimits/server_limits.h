#pragma once
// The server-wide limit mode and default limits per kind, stored as row 0 of so_server_settings and held in one
// process-wide cached copy.
//
//   auto& limits = serverlimits::CachedInstance();   // loads on first use; never inside an AM transaction
//   int64_t def = limits.GetServerLimitForSO(constants::SoType::Domain);
//
// The first use loads the row in a transaction of its own on the activity-monitor database, so a caller that holds
// a transaction there must have made its first use before BEGIN (with one connection the load would wait for it).
//
// The connection threads (verdicts, the settings routes) call every member; `mu_` guards the cached values.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "models/am/constants/constants.h"

namespace sv::models::am::serverlimits {

struct ServerLimits {
    constants::LimitMode LimitMode{0};
    int64_t Account = 0;
    int64_t Domain = 0;
    int64_t Script = 0;
    int64_t SenderEmail = 0;

    bool operator==(const ServerLimits&) const = default;
};

class CachedServerLimits {
public:
    explicit CachedServerLimits(::sv::log::Logger logger);
    CachedServerLimits(const CachedServerLimits&) = delete;
    CachedServerLimits& operator=(const CachedServerLimits&) = delete;

    ServerLimits GetServerLimits() const;
    // The default limit of a kind; 0 for a kind outside 1-4.
    int64_t GetServerLimitForSO(constants::SoType soType) const;
    // The mode as stored, without any replacement.
    constants::LimitMode GetLimitMode() const;

    // Writes the row in a transaction under ctx, then replaces the cached values. A mode other than 1 or 2 is
    // stored as 1. On failure the row and the cache stay as they were.
    [[nodiscard]] base::Status UpdateServerLimits(const base::Context& ctx, ServerLimits limits);

private:
    friend CachedServerLimits& CachedInstance();

    // Loads row 0 into the cache under the mutex, in its own transaction with a 5 s deadline.
    [[nodiscard]] base::Status sync();
    // The info line with the five values.
    void logValues(std::string_view msg) const REQUIRES(mu_);

    ServerLimits current_ GUARDED_BY(mu_);
    ::sv::log::Logger logger_;
    mutable base::Mutex mu_;
};

// The process-wide instance. The first call loads it: up to ten attempts, one second apart, each failure reported
// and logged ("failed to sync server settings"); after the tenth the call panics ("failed to sync server") and the
// next call loads again. Concurrent callers wait for the one load.
CachedServerLimits& CachedInstance();
// Whether that load is done, so that CachedInstance() returns at once.
bool IsLoaded();

// For tests: forget the instance (the next call loads a new one) and restore the default pause.
void ResetForTesting();
// For tests: what runs after a failed attempt instead of the one-second pause.
void SetPauseForTesting(std::function<void(int attempt)> pause);

}  // namespace sv::models::am::serverlimits
