/*
 * Holds the process-wide notifier in one shared slot that is read and replaced atomically, and
 * builds the key by which repeated records of one exceeded limit are recognised as duplicates.
 */
#include "notifications/notifier.h"

#include <fmt/format.h>

#include <atomic>

namespace sv::notifications {

namespace {

std::shared_ptr<Notifier>& slot() {
    // Never destroyed: request threads may still notify on the way to exit.
    static auto* n = new std::shared_ptr<Notifier>(std::make_shared<NoOpNotifier>());
    return *n;
}

}  // namespace

void SLInfo::buildKey() {
    using models::am::constants::SoType;
    const std::string t = models::am::constants::String(Cause);
    switch (Cause) {
        case SoType::Account:
            key = fmt::format("{}:{}::", t, Account);
            break;
        case SoType::Domain:
            key = fmt::format("{}:{}:{}:", t, Account, Domain);
            break;
        case SoType::SenderEmail:
            key = fmt::format("{}:{}:{}:{}", t, Account, Domain, Sender);
            break;
        case SoType::Script:
            // The empty domain keeps its colon: account "bob" with script "a.php" gives the type
            // followed by ":bob::a.php".
            key = fmt::format("{}:{}::{}", t, Account, Sender);
            break;
        default:
            break;
    }
}

std::shared_ptr<Notifier> LimitNotifier() { return std::atomic_load(&slot()); }

void SetLimitNotifier(std::shared_ptr<Notifier> n) {
    // Null installs a NoOpNotifier, so callers of LimitNotifier can use the result without a null
    // check.
    std::atomic_store(&slot(), n ? std::move(n) : std::make_shared<NoOpNotifier>());
}

}  // namespace sv::notifications
