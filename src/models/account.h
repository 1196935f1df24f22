#pragma once
// A hosting account of the quarantine: one al row (limits, usage, filtration switch) and one ast row (state).
// A stored -1 in limit_bytes, releases_limit or incoming_filtration_enabled takes the server default.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json/writer.h"
#include "db/sql.h"
#include "models/email_direction.h"
#include "models/transactioner.h"

namespace sv::models {

inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateBlocked = "blocked";

// The setting keys a caller sent ("limit_bytes", "releases_limit", "incoming_filtration_enabled").
using SentFields = std::set<std::string, std::less<>>;

struct Account {
    std::string Name;
    int64_t LimitBytes = 0;
    int64_t UsedBytesOut = 0;
    int64_t UsedBytesIn = 0;
    std::string State;
    int64_t ReleasesLimit = 0;
    int64_t IncomingFiltrationEnabled = 0;
    bool IsDefaultLimitBytes = false;
    bool IsDefaultReleasesLimit = false;
    bool IsDefaultIncomingFiltration = false;

    // Inserts the two rows in a transaction of its own (20 s).
    [[nodiscard]] base::Status Save();
    // Adds the two inserts to the caller's transaction; the caller commits.
    [[nodiscard]] base::Status saveInTx(const base::Context& ctx, db::Tx& tx);
    // Normalises the record (limits of 0 or less and a negative filtration switch become -1; the state from the
    // outgoing usage) and gives its insert writers, al then ast.
    [[nodiscard]] base::Result<Transactioners> prepareForInsert();
    // Each setting that is exactly -1 takes the cached server default and sets its flag.
    void fillDefaultsForResponse();

    // Creates the account, or writes the sent settings of an existing one, and gives the stored record read back
    // with the defaults filled in. Fields whose key is not in sentFields are not looked at, but for a new account's
    // quota and releases limit. A sent incoming_filtration_enabled first switches the account in the
    // incoming-filtration file (-1: by the server default), and that change stays when a later step fails.
    [[nodiscard]] base::Result<Account> Upsert(const SentFields& sentFields);
    // Deletes every held message of the account (each in its own transaction, with its file; the first failure
    // stops), then its al, ast and ea rows in one transaction. The incoming-filtration file is not touched.
    [[nodiscard]] base::Status Delete() const;
    // The account's held messages: identifier to direction.
    [[nodiscard]] base::Result<std::map<std::string, EmailDirection>> getEmailIdsDirectionMap() const;
    // Disables (0 or less) or enables (above 0) the account in the incoming-filtration file by
    // IncomingFiltrationEnabled, -1 taking the cached default.
    [[nodiscard]] base::Status updateIncomingFiltrationConfig() const;
    // The delete writers of al, ast and ea by the account's name.
    [[nodiscard]] base::Result<Transactioners> prepareForDeletion() const;

    // Name, LimitBytes, ReleasesLimit and State only.
    bool Equal(const Account& other) const;
    // UsedBytesOut for out, UsedBytesIn for in, -1 otherwise.
    int64_t UsedBytesForDirection(EmailDirection d) const;
};

void WriteJSON(base::json::ObjectWriter& w, const Account& a);

// Writer of the al row.
class accountLimit final : public transactioner {
public:
    accountLimit(std::string name, int64_t limitBytes, int64_t usedBytesOut, int64_t usedBytesIn, int64_t releasesLimit,
                 int64_t incomingFiltrationEnabled)
        : name_(std::move(name)),
          limitBytes_(limitBytes),
          usedBytesOut_(usedBytesOut),
          usedBytesIn_(usedBytesIn),
          releasesLimit_(releasesLimit),
          incomingFiltrationEnabled_(incomingFiltrationEnabled) {}

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string name_;
    int64_t limitBytes_, usedBytesOut_, usedBytesIn_, releasesLimit_, incomingFiltrationEnabled_;
};

// Writer of the ast row.
class accountState final : public transactioner {
public:
    accountState(std::string name, std::string state) : name_(std::move(name)), state_(std::move(state)) {}

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string name_, state_;
};

std::unique_ptr<accountLimit> NewAccountLimit(std::string name, int64_t limitBytes, int64_t usedBytesOut,
                                              int64_t usedBytesIn, int64_t releasesLimit,
                                              int64_t incomingFiltrationEnabled);
std::unique_ptr<accountLimit> NewAccountLimitWithName(std::string name);
std::unique_ptr<accountState> NewAccountState(std::string name, std::string state);
std::unique_ptr<accountState> NewAccountStateWithName(std::string name);

}  // namespace sv::models
