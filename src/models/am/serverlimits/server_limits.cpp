/*
 * Keeps one process-wide copy of the default limits and the limit mode from the settings row.
 * CachedInstance creates the object once and repeats sync until the row is read, then sets a flag
 * that lets later callers skip the load mutex. Readers copy values out under the instance's own
 * mutex, while UpdateServerLimits commits to the database first and replaces the copy afterwards.
 * The load mutex is taken before the instance's mutex where both are held.
 */
#include "models/am/serverlimits/server_limits.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "db/db.h"
#include "sentry/sentry.h"

namespace sv::models::am::serverlimits {

namespace {

using constants::LimitMode;
using constants::SoType;

// A load that fails throughout can hold its caller for about a minute: ten tries of up to 5 s
// each, plus a 1 s pause after every one, the tenth included.
constexpr int kLoadAttempts = 10;
constexpr auto kSyncTimeout = std::chrono::seconds(5);

// The attempt number is ignored, so the wait does not grow between attempts.
void defaultPause(int) { std::this_thread::sleep_for(std::chrono::seconds(1)); }

struct LoadState {
    base::Mutex mu;  // held across a load: concurrent first callers wait for it
    // Set under mu, read before it.
    std::atomic<CachedServerLimits*> instance{nullptr};
    // Kept apart from the pointer because the instance is stored before its first sync: a non-null
    // pointer alone does not mean the values were read.
    std::atomic<bool> loaded{false};
    std::function<void(int)> pause GUARDED_BY(mu) = defaultPause;
    // Instances dropped by tests stay alive: references to them may still be held.
    std::vector<std::unique_ptr<CachedServerLimits>> all GUARDED_BY(mu);
};

// Allocated once and not deleted, so the mutex and the instances remain usable while other static
// objects are being destroyed at exit.
LoadState& state() {
    static auto* s = new LoadState;
    return *s;
}

}  // namespace

CachedServerLimits::CachedServerLimits(::sv::log::Logger logger) : logger_(std::move(logger)) {}

// Returns a copy, so the five fields belong to the same update and no reference to guarded data
// leaves the lock.
ServerLimits CachedServerLimits::GetServerLimits() const {
    base::MutexLock lock(mu_);
    return current_;
}

int64_t CachedServerLimits::GetServerLimitForSO(SoType soType) const {
    base::MutexLock lock(mu_);
    switch (soType) {
        case SoType::Account:
            return current_.Account;
        case SoType::Domain:
            return current_.Domain;
        case SoType::SenderEmail:
            return current_.SenderEmail;
        case SoType::Script:
            return current_.Script;
    }
    // Reached only by a value that matches none of the enumerators, since each case above returns.
    return 0;
}

LimitMode CachedServerLimits::GetLimitMode() const {
    base::MutexLock lock(mu_);
    return current_.LimitMode;
}

void CachedServerLimits::logValues(std::string_view msg) const {
    logger_.Info(
        msg, {::sv::log::Int("senderEmailLimit", current_.SenderEmail), ::sv::log::Int("domainLimit", current_.Domain),
              ::sv::log::Int("accountLimit", current_.Account), ::sv::log::Int("scriptLimit", current_.Script),
              ::sv::log::Int("limitMode", static_cast<int64_t>(current_.LimitMode))});
}

// Runs under a background context rather than a caller's, so one cancelled request does not abort
// a load that others wait for. The mutex stays held during the query, so readers of this instance
// wait too.
base::Status CachedServerLimits::sync() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSyncTimeout);
    base::MutexLock lock(mu_);
    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "faield to start transaction"));
    int64_t account = 0, domain = 0, senderEmail = 0, script = 0, mode = 0;
    // The output variables must follow the column order of the SELECT. All five are int64_t, so a
    // swapped pair would still compile and quietly exchange two limits.
    if (auto st = tx->Get(ctx,
                          "SELECT account_limit, domain_limit, sender_email_limit, script_limit, limit_mode "
                          "FROM so_server_settings WHERE id = ?",
                          {0}, account, domain, senderEmail, script, mode);
        !st) {
        cancel();
        return base::Fail(base::Wrap(st.error(), "failed to get default server settings"));
    }
    current_.Account = account;
    current_.Domain = domain;
    current_.SenderEmail = senderEmail;
    current_.Script = script;
    current_.LimitMode = LimitMode{mode};
    auto st = tx->Commit();
    cancel();
    return st;
}

base::Status CachedServerLimits::UpdateServerLimits(const base::Context& ctx, ServerLimits limits) {
    // The replacement comes before the write so that the row and the cached copy get the same
    // mode: a 7, for example, becomes BySender in both.
    if (limits.LimitMode != LimitMode::BySender && limits.LimitMode != LimitMode::ByRecipients) {
        logger_.Debug("using LimitModeBySender");
        limits.LimitMode = LimitMode::BySender;
    }
    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "failed to update server settings"));
    if (auto r = tx->Exec(ctx,
                          "UPDATE so_server_settings SET account_limit = ?, domain_limit = ?, sender_email_limit = ?, "
                          "script_limit = ?, limit_mode = ? WHERE id = ?",
                          {limits.Account, limits.Domain, limits.SenderEmail, limits.Script,
                           static_cast<int64_t>(limits.LimitMode), 0});
        !r) {
        return base::Fail(base::Wrap(r.error(), "query to update server settings failed"));
    }
    if (auto st = tx->Commit(); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to commit new server settings"));
    }
    // Locked only after the commit, so readers are not held up by the database and see the old
    // values until the new ones are stored. logValues below also needs this lock.
    base::MutexLock lock(mu_);
    current_ = limits;
    logValues("default settings were updated");
    return base::Ok();
}

CachedServerLimits& CachedInstance() {
    LoadState& s = state();
    // The acquire load pairs with the release store made after a successful sync, so a caller that
    // sees true also sees the finished instance.
    if (s.loaded.load(std::memory_order_acquire)) return *s.instance.load(std::memory_order_acquire);
    base::MutexLock lock(s.mu);
    CachedServerLimits* inst = s.instance.load(std::memory_order_acquire);
    // Checked again under the mutex: a thread that waited here while another one loaded returns
    // now instead of querying a second time.
    if (s.loaded.load(std::memory_order_acquire)) return *inst;
    // The instance outlives a failed load, so a call after the panic skips this block and only
    // repeats the sync.
    if (inst == nullptr) {
        s.all.push_back(std::make_unique<CachedServerLimits>(
            ::sv::log::Instance().With({::sv::log::String("component", "serverSettings")})));
        inst = s.all.back().get();
        s.instance.store(inst, std::memory_order_release);
    }
    for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
        auto st = inst->sync();
        if (st) {
            {
                // sync has released this mutex by now, and logValues reads the guarded values, so
                // it is taken again.
                base::MutexLock values(inst->mu_);
                inst->logValues("default settings has been initialized");
            }
            s.loaded.store(true, std::memory_order_release);
            return *inst;
        }
        sentry::CaptureException(st.error());
        inst->logger_.Error("failed to sync server settings",
                            {::sv::log::Int("attempt", attempt), ::sv::log::Err(st.error())});
        // Runs with the load mutex held, so a replacement pause must not call CachedInstance,
        // ResetForTesting or SetPauseForTesting, which need the same mutex.
        s.pause(attempt);
    }
    // Not loaded: the next caller runs the load again.
    inst->logger_.Panic("failed to sync server");
}

bool IsLoaded() { return state().loaded.load(std::memory_order_acquire); }

void ResetForTesting() {
    LoadState& s = state();
    base::MutexLock lock(s.mu);
    s.loaded.store(false, std::memory_order_release);
    s.instance.store(nullptr, std::memory_order_release);
    s.pause = defaultPause;
}

void SetPauseForTesting(std::function<void(int attempt)> pause) {
    LoadState& s = state();
    base::MutexLock lock(s.mu);
    // An empty function restores the default pause, so the load loop can call it without a check.
    s.pause = pause ? std::move(pause) : defaultPause;
}

}  // namespace sv::models::am::serverlimits
