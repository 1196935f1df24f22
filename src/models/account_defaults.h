#pragma once
// The server-wide defaults of the account settings (the rows of account_default_settings) and their process-wide
// write-through cache. Any thread reads it (the requests, the cleaner's quota checks), the administrator's route
// updates it; `mu_` guards the three cached values.
//
//   auto& defaults = models::CachedAccountDefaults();   // first use loads (10 attempts, 1 s apart, then a panic)
//   int64_t quota = defaults.LimitBytes();
//   auto st = defaults.Update(request);                 // the table in one transaction, then the cache
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/once.h"
#include "base/thread_annotations.h"
#include "db/sql.h"
#include "log/log.h"

namespace sv::models {

inline constexpr std::string_view kSettingLimitBytes = "limit_bytes";
inline constexpr std::string_view kSettingReleasesLimit = "releases_limit";
inline constexpr std::string_view kSettingIncomingFiltrationEnabled = "incoming_filtration_enabled";

struct AccountDefaultSetting {
    std::string Setting;
    int64_t IntValue = 0;

    // One of the three names, exactly.
    bool IsSupported() const;
    // The stored row of Setting, on the quarantine handle; base::ErrNoRows() when there is none.
    [[nodiscard]] base::Result<AccountDefaultSetting> selectValue() const;

    bool operator==(const AccountDefaultSetting&) const = default;
};

struct AccountDefaultSettings {
    std::vector<AccountDefaultSetting> Settings;

    // Replaces Settings with the table's rows, read on tx when given, else on the quarantine handle. Rows that
    // fail to read are skipped; the error is then their texts ("scan failed: ...", at most 5) joined with ";".
    [[nodiscard]] base::Status selectAll(const base::Context& ctx, db::Tx* tx);
    // Writes every listed setting (each must have a row) and reloads the list from the table, in one transaction.
    [[nodiscard]] base::Status update();
};

void WriteJSON(base::json::ObjectWriter& w, const AccountDefaultSetting& s);
void WriteJSON(base::json::ObjectWriter& w, const AccountDefaultSettings& s);
void ReadJSON(base::json::Reader& r, AccountDefaultSetting& s);
void ReadJSON(base::json::Reader& r, AccountDefaultSettings& s);

class WTCAccountDefaultSettings;
namespace detail {
struct AccountDefaultsSlot;
WTCAccountDefaultSettings& CachedAccountDefaultsIn(AccountDefaultsSlot& slot, int attempts,
                                                   base::Clock::duration pause);
}  // namespace detail

class WTCAccountDefaultSettings {
public:
    explicit WTCAccountDefaultSettings(sv::log::Logger logger) : logger_(std::move(logger)) {}

    int64_t LimitBytes() const;
    int64_t ReleasesLimit() const;
    int64_t IncomingFiltrationEnabled() const;
    // limit_bytes, releases_limit, incoming_filtration_enabled, with the cached values.
    std::vector<AccountDefaultSetting> GetAll() const;

    // Writes the list through to the table, then copies the table as re-read into the cache. The caller's list
    // is left as it was sent.
    [[nodiscard]] base::Status Update(AccountDefaultSettings settings);

    // Reloads the cache from the table, holding the lock across the query.
    [[nodiscard]] base::Status sync();

private:
    friend WTCAccountDefaultSettings& detail::CachedAccountDefaultsIn(detail::AccountDefaultsSlot&, int,
                                                                      base::Clock::duration);
    // An info entry with the cached values.
    void log(std::string_view message) const REQUIRES(mu_);
    // The member that caches a setting, nullptr for a name it does not cache.
    int64_t* member(std::string_view setting) REQUIRES(mu_);

    mutable base::Mutex mu_;
    int64_t limitBytes_ GUARDED_BY(mu_) = 0;
    int64_t releasesLimit_ GUARDED_BY(mu_) = 0;
    int64_t incomingFiltrationEnabled_ GUARDED_BY(mu_) = 0;
    sv::log::Logger logger_;
};

// The process's cache, created and loaded on first use. Concurrent first callers wait for the one load. When every
// attempt fails the first caller gets a panic; the guard is spent all the same, and every later caller gets the
// instance as it is (all 0 when nothing loaded), without a new attempt.
WTCAccountDefaultSettings& CachedAccountDefaults();

namespace detail {
// What CachedAccountDefaults keeps: the guard and the instance.
struct AccountDefaultsSlot {
    base::Once once;
    std::unique_ptr<WTCAccountDefaultSettings> instance;
};
// The first-use body of CachedAccountDefaults on a given slot (10 attempts, 1 s apart, for the process's).
WTCAccountDefaultSettings& CachedAccountDefaultsIn(AccountDefaultsSlot& slot, int attempts,
                                                   base::Clock::duration pause);
}  // namespace detail

}  // namespace sv::models
