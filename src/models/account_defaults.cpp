/*
 * Reads and updates the table of server-wide account defaults and keeps its values in a
 * process-wide cache. AccountDefaultSettings does the database work: update writes the given
 * settings and reads the whole table back in one transaction. WTCAccountDefaultSettings holds the
 * three known values under mu_; sync loads them from the table, and Update changes them only after
 * the commit. The first call of CachedAccountDefaults builds the cache and retries the load,
 * ending in a panic when no attempt succeeds.
 */
#include "models/account_defaults.h"

#include <fmt/format.h>

#include <thread>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "db/db.h"
#include "db/row_errors.h"
#include "models/errors.h"
#include "models/timeouts.h"
#include "sentry/hub.h"

namespace sv::models {

namespace {

constexpr std::string_view kTable = "account_default_settings";
constexpr std::string_view kSelectAllSQL = "SELECT setting, int_value FROM account_default_settings";
constexpr std::string_view kUpdateSQL = "UPDATE account_default_settings SET int_value = ? WHERE setting = ?";

}  // namespace

bool AccountDefaultSetting::IsSupported() const {
    // The same three names appear in member() and GetAll(); a new setting has to be added in each
    // place.
    return Setting == kSettingLimitBytes || Setting == kSettingReleasesLimit ||
           Setting == kSettingIncomingFiltrationEnabled;
}

base::Result<AccountDefaultSetting> AccountDefaultSetting::selectValue() const {
    AccountDefaultSetting out;
    SV_TRY(db::QuarantineDB().Get(base::Context::Background(),
                                  "SELECT setting, int_value FROM account_default_settings WHERE setting = ?",
                                  {Setting}, out.Setting, out.IntValue));
    return out;
}

base::Status AccountDefaultSettings::selectAll(const base::Context& ctx, db::Tx* tx) {
    // With a transaction the read sees that transaction's own uncommitted updates; with null it
    // goes to the database directly.
    db::Querier& q = tx ? static_cast<db::Querier&>(*tx) : db::QuarantineDB();
    std::vector<AccountDefaultSetting> rows;
    db::RowErrors rowErrors;
    auto st = q.ForEach(ctx, kSelectAllSQL, {}, [&](const db::Row& row) -> base::Status {
        AccountDefaultSetting s;
        if (auto e = row.Scan(s.Setting, s.IntValue); !e) {
            // Returning Ok lets the loop go on, so one error at the end names every row that could
            // not be read.
            rowErrors.Add(fmt::format("scan failed: {}", e.error()));
            return base::Ok();
        }
        rows.push_back(std::move(s));
        return base::Ok();
    });
    if (!st) {
        sv::log::Instance().Error("failed to query DB",
                                  {sv::log::String("query", std::string(kSelectAllSQL)), sv::log::Err(st.error())});
        return base::Fail(st.error());
    }
    // Replaced even when some rows failed: with one bad row of three, Settings holds the other two
    // and the call still fails. A failed query leaves it as it was.
    Settings = std::move(rows);
    if (!rowErrors.Empty()) return base::Fail(base::Error(rowErrors.Joined()));
    return base::Ok();
}

base::Status AccountDefaultSettings::update() {
    if (Settings.empty()) return base::Fail(ErrSettingsAreEmpty());
    // Every name is looked up before anything is written.
    for (const auto& s : Settings) {
        if (auto found = s.selectValue(); !found) {
            return base::Fail(base::Errorf("{}: {} ({})", ErrSettingNotFound(), found.error(), s.Setting));
        }
    }
    // The look-ups above use the background context, so the time limit covers only the work from
    // here on.
    ScopedTimeout deadline(kDeleteTimeout);
    const base::Context& ctx = deadline.Ctx();
    auto tx = db::QuarantineDB().Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "update {} failed", base::Quote(kTable)));
    for (const auto& s : Settings) {
        if (auto r = tx->Exec(ctx, kUpdateSQL, {s.IntValue, s.Setting}); !r) {
            return base::Fail(base::Wrap(r.error(), "failed to update account default setting, query: {}", kUpdateSQL));
        }
    }
    // Replaces the caller's list, perhaps one setting, with the whole table including the new
    // values. A row that cannot be read stops the update before the commit.
    if (auto st = selectAll(ctx, &*tx); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to select after update, abort"));
    }
    if (auto st = tx->Commit(); !st) {
        return base::Fail(base::Wrap(st.error(), "commit {} failed", base::Quote(kTable)));
    }
    return base::Ok();
}

void WriteJSON(base::json::ObjectWriter& w, const AccountDefaultSetting& s) {
    w.Field("setting", s.Setting).Field("int_value", s.IntValue);
}
void WriteJSON(base::json::ObjectWriter& w, const AccountDefaultSettings& s) { w.Field("settings", s.Settings); }
void ReadJSON(base::json::Reader& r, AccountDefaultSetting& s) {
    r.Field("setting", s.Setting).Field("int_value", s.IntValue);
}
void ReadJSON(base::json::Reader& r, AccountDefaultSettings& s) { r.Field("settings", s.Settings); }

// ---- the cache ----

int64_t WTCAccountDefaultSettings::LimitBytes() const {
    base::MutexLock lock(mu_);
    return limitBytes_;
}

int64_t WTCAccountDefaultSettings::ReleasesLimit() const {
    base::MutexLock lock(mu_);
    return releasesLimit_;
}

int64_t WTCAccountDefaultSettings::IncomingFiltrationEnabled() const {
    base::MutexLock lock(mu_);
    return incomingFiltrationEnabled_;
}

std::vector<AccountDefaultSetting> WTCAccountDefaultSettings::GetAll() const {
    // One lock for the three values gives a consistent set; separate calls of the getters may see
    // an update in between.
    base::MutexLock lock(mu_);
    return {
        {std::string(kSettingLimitBytes), limitBytes_},
        {std::string(kSettingReleasesLimit), releasesLimit_},
        {std::string(kSettingIncomingFiltrationEnabled), incomingFiltrationEnabled_},
    };
}

// The pointer leads into the fields guarded by mu_, so the caller holds the lock for as long as it
// uses it. Null means an unknown name.
int64_t* WTCAccountDefaultSettings::member(std::string_view setting) {
    if (setting == kSettingLimitBytes) return &limitBytes_;
    if (setting == kSettingReleasesLimit) return &releasesLimit_;
    if (setting == kSettingIncomingFiltrationEnabled) return &incomingFiltrationEnabled_;
    return nullptr;
}

void WTCAccountDefaultSettings::log(std::string_view message) const {
    // Reads the fields without locking, so the caller must hold mu_.
    logger_.Info(message, {sv::log::Int("limit_bytes", limitBytes_), sv::log::Int("releases_limit", releasesLimit_),
                           sv::log::Int("incoming_filtration_enabled", incomingFiltrationEnabled_)});
}

base::Status WTCAccountDefaultSettings::sync() {
    // Held during the query too, so readers wait for the database here. A failed read leaves the
    // cached values unchanged.
    base::MutexLock lock(mu_);
    AccountDefaultSettings fresh;
    if (auto st = fresh.selectAll(base::Context::Background(), nullptr); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to select all account defaults"));
    }
    for (const auto& s : fresh.Settings) {
        // A setting with no row in the table keeps the value it had.
        if (int64_t* value = member(s.Setting)) {
            *value = s.IntValue;
        } else {
            logger_.Warn("unsupported account setting, skip", {sv::log::String("settingName", s.Setting)});
        }
    }
    return base::Ok();
}

base::Status WTCAccountDefaultSettings::Update(AccountDefaultSettings settings) {
    // Runs before the lock is taken, so readers get the old values without waiting for the
    // database. On failure the cache is not touched.
    if (auto st = settings.update(); !st) return st;
    base::MutexLock lock(mu_);
    // The list now holds the whole table as read inside the transaction.
    for (const auto& s : settings.Settings) {
        if (int64_t* value = member(s.Setting)) *value = s.IntValue;
    }
    log("default settings were updated");
    return base::Ok();
}

namespace detail {

WTCAccountDefaultSettings& CachedAccountDefaultsIn(AccountDefaultsSlot& slot, int attempts,
                                                   base::Clock::duration pause) {
    slot.once.Do([&] {
        auto logger = sv::log::Instance().With({sv::log::String("component", "accountDefaults")});
        slot.instance = std::make_unique<WTCAccountDefaultSettings>(logger);
        // The pause follows each failed attempt, the last one included: 10 attempts with 1 second
        // between them take at least 10 seconds before the panic. The panic throws, so no
        // reference to an unloaded cache is returned from this call.
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            auto st = slot.instance->sync();
            if (st) {
                // sync has released the lock by now, and log needs it held.
                base::MutexLock lock(slot.instance->mu_);
                slot.instance->log("default settings has been initialized");
                return;
            }
            sentry::CurrentHub()->Clone()->CaptureException(st.error());
            logger.Error("failed to sync account default settings",
                         {sv::log::Int("attempt", attempt), sv::log::Err(st.error())});
            std::this_thread::sleep_for(pause);
        }
        logger.Panic("failed to sync account defaults");
    });
    return *slot.instance;
}

}  // namespace detail

WTCAccountDefaultSettings& CachedAccountDefaults() {
    // Never destroyed: threads may still read it while the process exits.
    static auto* slot = new detail::AccountDefaultsSlot;
    // The first caller does the loading on its own thread and may be held up for the whole retry
    // time, so an early call at the start spares later work the wait.
    return detail::CachedAccountDefaultsIn(*slot, 10, std::chrono::seconds(1));
}

}  // namespace sv::models
