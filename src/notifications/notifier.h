#pragma once
// Exceeded sender limits on their way to the local notifier daemon.
//
//   notifications::LimitNotifier()->Notify(info);   // NoOpNotifier until start-up installs the socket notifier
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/writer.h"
#include "models/am/constants/constants.h"

namespace sv::notifications {

// One exceeded limit.
struct SLInfo {
    models::am::constants::SoType Cause{0};  // not written
    std::string Account;
    std::string Domain;
    std::string Sender;  // the sender address, or the script's name
    int64_t Limit = 0;
    std::string key;  // the de-duplication key, not written

    // "type:account::", "type:account:domain:", "type:account:domain:sender", "type:account::script"; any other
    // cause keeps the key as it is.
    void buildKey();
};

// "account", "domain", "sender", "limit", every key always written.
void WriteJSON(base::json::ObjectWriter& w, const SLInfo& v);

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void Notify(SLInfo info) = 0;
};

class NoOpNotifier final : public Notifier {
public:
    void Notify(SLInfo) override {}
};

// The process-wide notifier the rate plug-in calls; a NoOpNotifier until SetLimitNotifier. Written only at start-up
// before any process runs (tests excepted), read afterwards.
std::shared_ptr<Notifier> LimitNotifier();
void SetLimitNotifier(std::shared_ptr<Notifier> n);

}  // namespace sv::notifications
