/*
 * Turns an Account into its al and ast rows, and fills server defaults into a record. Both ways of
 * saving go through prepareForInsert, which normalises the record in place and gives the two row
 * writers; Save runs them in its own transaction, saveInTx in the caller's. In the record -1
 * stands for the server default, until fillDefaultsForResponse replaces it with the cached number
 * and sets a flag. The row writers store their values as given, so normalising has to come first.
 */
#include "models/account.h"

#include "db/db.h"
#include "models/account_defaults.h"
#include "models/errors.h"
#include "models/timeouts.h"

namespace sv::models {

base::Result<Transactioners> Account::prepareForInsert() {
    if (Name.empty()) return base::Fail(ErrAccountNameIsEmpty());
    if (LimitBytes <= 0) LimitBytes = -1;
    if (ReleasesLimit <= 0) ReleasesLimit = -1;
    // Unlike in the two limits, 0 stays 0 here: it is a value of the switch in its own right, and
    // only a negative one means the default.
    if (IncomingFiltrationEnabled < 0) IncomingFiltrationEnabled = -1;
    // Relies on LimitBytes being normalised above, and overwrites whatever State held. With a
    // limit of 1000, 999 bytes out give active and 1000 give blocked; a limit of 0 has become -1
    // and gives active.
    State = std::string(UsedBytesOut < LimitBytes || LimitBytes == -1 ? kStateActive : kStateBlocked);
    Transactioners objects;
    objects.push_back(
        NewAccountLimit(Name, LimitBytes, UsedBytesOut, UsedBytesIn, ReleasesLimit, IncomingFiltrationEnabled));
    objects.push_back(NewAccountState(Name, State));
    return objects;
}

base::Status Account::Save() {
    SV_ASSIGN_OR_RETURN(auto objects, prepareForInsert());
    ScopedTimeout deadline(kDeleteTimeout);
    const base::Context& ctx = deadline.Ctx();
    auto tx = db::QuarantineDB().Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "failed to init transaction"));
    for (auto& o : objects) {
        // A failed insert returns before Commit, so one row is not committed without the other.
        if (auto st = o->AppendToInsertTnx(ctx, *tx); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to create Account object"));
        }
    }
    return tx->Commit();
}

base::Status Account::saveInTx(const base::Context& ctx, db::Tx& tx) {
    SV_ASSIGN_OR_RETURN(auto objects, prepareForInsert());
    for (auto& o : objects) {
        if (auto st = o->AppendToInsertTnx(ctx, tx); !st) {
            // An earlier insert may already have run in tx, so after a failure the caller must not
            // commit.
            return base::Fail(base::Errorf("failed to append to insert account {}: {}", Name, st.error()));
        }
    }
    return base::Ok();
}

void Account::fillDefaultsForResponse() {
    // A record without a -1 leaves the cache alone, whose first use reads the database and may
    // wait.
    if (LimitBytes != -1 && ReleasesLimit != -1 && IncomingFiltrationEnabled != -1) return;
    auto& defaults = CachedAccountDefaults();
    if (LimitBytes == -1) {
        IsDefaultLimitBytes = true;
        // From here on the record no longer says -1: saving it would store this number as the
        // account's own limit.
        LimitBytes = defaults.LimitBytes();
    }
    if (ReleasesLimit == -1) {
        IsDefaultReleasesLimit = true;
        ReleasesLimit = defaults.ReleasesLimit();
    }
    if (IncomingFiltrationEnabled == -1) {
        IsDefaultIncomingFiltration = true;
        IncomingFiltrationEnabled = defaults.IncomingFiltrationEnabled();
    }
}

bool Account::Equal(const Account& other) const {
    // A record with -1 and the same one after fillDefaultsForResponse differ when the default is
    // another number.
    return Name == other.Name && LimitBytes == other.LimitBytes && ReleasesLimit == other.ReleasesLimit &&
           State == other.State;
}

int64_t Account::UsedBytesForDirection(EmailDirection d) const {
    switch (d) {
        case EmailDirection::Out:
            return UsedBytesOut;
        case EmailDirection::In:
            return UsedBytesIn;
        default:
            return -1;
    }
}

void WriteJSON(base::json::ObjectWriter& w, const Account& a) {
    w.OmitEmpty("name", a.Name)
        .OmitEmpty("limit_bytes", a.LimitBytes)
        .OmitEmpty("used_bytes_out", a.UsedBytesOut)
        .OmitEmpty("used_bytes_in", a.UsedBytesIn)
        .OmitEmpty("state", a.State)
        .Field("releases_limit", a.ReleasesLimit)
        .OmitEmpty("incoming_filtration_enabled", a.IncomingFiltrationEnabled)
        .Field("IsDefaultLimitBytes", a.IsDefaultLimitBytes)
        .Field("IsDefaultReleasesLimit", a.IsDefaultReleasesLimit)
        .Field("IsDefaultIncomingFiltration", a.IsDefaultIncomingFiltration);
}

// ---- row writers ----

base::Status accountLimit::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    // The values are bound by position and must keep the order of the column list.
    auto r = tx.Exec(ctx,
                     "INSERT INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in, releases_limit, "
                     "incoming_filtration_enabled) VALUES (?, ?, ?, ?, ?, ?)",
                     {name_, limitBytes_, usedBytesOut_, usedBytesIn_, releasesLimit_, incomingFiltrationEnabled_});
    if (!r) return base::Fail(operationError("insert", "al", r.error()));
    return base::Ok();
}

base::Status accountLimit::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    // The affected row count is not looked at, so an account without a row is no failure here.
    auto r = tx.Exec(ctx, "DELETE FROM al WHERE account_name = ?", {name_});
    if (!r) return base::Fail(operationError("delete", "al", r.error()));
    return base::Ok();
}

base::Status accountState::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    auto r = tx.Exec(ctx, "INSERT INTO ast (account_name, state) VALUES (?, ?)", {name_, state_});
    if (!r) return base::Fail(operationError("insert", "ast", r.error()));
    return base::Ok();
}

base::Status accountState::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    auto r = tx.Exec(ctx, "DELETE FROM ast WHERE account_name = ?", {name_});
    if (!r) return base::Fail(operationError("delete", "ast", r.error()));
    return base::Ok();
}

std::unique_ptr<accountLimit> NewAccountLimit(std::string name, int64_t limitBytes, int64_t usedBytesOut,
                                              int64_t usedBytesIn, int64_t releasesLimit,
                                              int64_t incomingFiltrationEnabled) {
    return std::make_unique<accountLimit>(std::move(name), limitBytes, usedBytesOut, usedBytesIn, releasesLimit,
                                          incomingFiltrationEnabled);
}
// The zeros are enough for a delete, which uses only the name; an insert through this writer would
// store them as they are, not as -1.
std::unique_ptr<accountLimit> NewAccountLimitWithName(std::string name) {
    return NewAccountLimit(std::move(name), 0, 0, 0, 0, 0);
}
std::unique_ptr<accountState> NewAccountState(std::string name, std::string state) {
    return std::make_unique<accountState>(std::move(name), std::move(state));
}
std::unique_ptr<accountState> NewAccountStateWithName(std::string name) { return NewAccountState(std::move(name), ""); }

}  // namespace sv::models
