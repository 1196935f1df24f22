// The account operations of the API: creating or changing an account's settings, and removing an account with all
// its held messages.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "db/db.h"
#include "log/log.h"
#include "models/account.h"
#include "models/account_defaults.h"
#include "models/account_params.h"
#include "models/email.h"
#include "models/email_writers.h"
#include "models/errors.h"
#include "models/incoming/config_manager.h"
#include "models/timeouts.h"

namespace sv::models {

namespace {

// The first record of the exact lookup after a write.
base::Result<Account> selectAfterWrite(const std::string& name) {
    // The lookup goes through Select, so the caller gets the account with the defaults filled in,
    // not the stored -1. An error from here does not undo the write, which is already committed;
    // the texts say so.
    AccountParams p;
    p.AccountName = name;
    auto found = p.Select();
    if (!found) {
        return base::Fail(base::Wrap(
            found.error(), "account {} was updated, but select failed, try to get account again, error", name));
    }
    if (found->Items.empty()) {
        return base::Fail(base::Errorf("account {} was updated, but select return nothing", name));
    }
    return std::move(found->Items.front());
}

}  // namespace

base::Status Account::updateIncomingFiltrationConfig() const {
    int64_t enabled = IncomingFiltrationEnabled;
    // -1 stands for the server default, taken from the process-wide cache. The first use of that
    // cache may wait for its load.
    if (enabled == -1) enabled = CachedAccountDefaults().IncomingFiltrationEnabled();
    auto& mgr = incoming::ManagerInstance();
    // The test comes after the default is resolved, so a default of 0 disables the account just as
    // an explicit 0 does.
    if (enabled <= 0) {
        if (auto st = mgr.DisableAccount(Name); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to disable filtration for account {}", Name));
        }
        return base::Ok();
    }
    if (auto st = mgr.EnableAccount(Name); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to enable filtration for account {}", Name));
    }
    return base::Ok();
}

// Looks the account up by exact name and then either updates the sent fields of the existing row
// or creates a new account. Both ways end in a fresh read, so the result shows what the database
// holds, with defaults filled in.
base::Result<Account> Account::Upsert(const SentFields& sentFields) {
    // An unsent switch arrives as 0: it must not disable the account in the file.
    if (sentFields.contains(kSettingIncomingFiltrationEnabled)) {
        SV_TRY(updateIncomingFiltrationConfig());
    }
    if (Name.empty()) return base::Fail(ErrAccountNameIsEmpty());

    AccountParams lookup;
    lookup.AccountName = Name;
    auto found = lookup.Select();
    if (!found) {
        return base::Fail(base::Wrap(found.error(), "failed to check whether account {} exists or not", Name));
    }

    if (!found->Items.empty()) {
        Account& current = found->Items.front();
        // The comparison is with the record from Select, where defaults are already filled in.
        // When nothing differs, no transaction is opened.
        if (Equal(current)) {
            log::Instance().Debug("nothing to update", {log::String("accountName", Name)});
            return std::move(current);
        }

        std::vector<std::string> sets;
        db::Args args;
        // A field is written only when it was sent and is in range; otherwise it is passed over
        // without an error. For the limit, 0 is out of range and -1 means the default, while a
        // releases limit of 0 is a real value. Sending limit_bytes 500 and releases_limit 0 gives
        // "limit_bytes = ?, releases_limit = ?" with 500 and 0.
        if (sentFields.contains(kSettingLimitBytes) && (LimitBytes >= 1 || LimitBytes == -1)) {
            sets.emplace_back("limit_bytes = ?");
            args.emplace_back(LimitBytes);
        }
        if (sentFields.contains(kSettingReleasesLimit) && ReleasesLimit >= -1) {
            sets.emplace_back("releases_limit = ?");
            args.emplace_back(ReleasesLimit);
        }
        if (sentFields.contains(kSettingIncomingFiltrationEnabled) && IncomingFiltrationEnabled >= -1) {
            sets.emplace_back("incoming_filtration_enabled = ?");
            args.emplace_back(IncomingFiltrationEnabled);
        }
        if (!sets.empty()) {
            // The name goes in last because its placeholder, in the WHERE clause, follows those of
            // the SET list.
            args.emplace_back(Name);
            ScopedTimeout deadline(kDeleteTimeout);
            const base::Context& ctx = deadline.Ctx();
            auto tx = db::QuarantineDB().Begin(ctx);
            if (!tx) {
                return base::Fail(base::Wrap(tx.error(), "failed to start transaction for account {}", Name));
            }
            const std::string sql = fmt::format("UPDATE al SET {} WHERE account_name = ?", fmt::join(sets, ", "));
            // Leaving before Commit drops the transaction, which rolls it back.
            if (auto r = tx->Exec(ctx, sql, args); !r) {
                return base::Fail(base::Errorf("failed to update account object {}: {}", Name, r.error()));
            }
            if (auto st = tx->Commit(); !st) {
                return base::Fail(base::Errorf("failed to commit update for account {}: {}", Name, st.error()));
            }
        }
        return selectAfterWrite(Name);
    }

    // The changes are made on a copy, so the account as sent stays untouched.
    Account fresh = *this;
    // A limit of 0 becomes -1, the default, but a releases limit of 0 is kept as 0; only a
    // negative one turns into -1.
    if (fresh.LimitBytes < 1) fresh.LimitBytes = -1;
    if (fresh.ReleasesLimit < 0) fresh.ReleasesLimit = -1;
    // The switch as sent, so that the row agrees with the file; unsent or negative takes the default.
    if (!sentFields.contains(kSettingIncomingFiltrationEnabled) || fresh.IncomingFiltrationEnabled < 0) {
        fresh.IncomingFiltrationEnabled = -1;
    }
    // A new account starts with empty counters and in the active state, whatever the request
    // carried in these fields.
    fresh.UsedBytesOut = 0;
    fresh.UsedBytesIn = 0;
    fresh.State = std::string(kStateActive);
    if (auto st = fresh.Save(); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to create account {}", Name));
    }
    return selectAfterWrite(Name);
}

// Maps the identifier of each message linked to the account in ea to its direction in eh. A linked
// message without an eh row does not appear. Unlike selectDB, a row that fails to scan ends the
// read with an error, so Delete never works from a list with such rows skipped.
base::Result<std::map<std::string, EmailDirection>> Account::getEmailIdsDirectionMap() const {
    ScopedTimeout deadline(kDeleteTimeout);
    const base::Context& ctx = deadline.Ctx();
    SV_ASSIGN_OR_RETURN(auto tx, db::QuarantineDB().Begin(ctx));
    std::map<std::string, EmailDirection> out;
    auto st = tx.ForEach(ctx,
                         "SELECT email_id, direction FROM eh WHERE email_id IN "
                         "(SELECT email_id FROM ea WHERE account_name = ?)",
                         {Name}, [&](const db::Row& row) -> base::Status {
                             std::string id;
                             int64_t direction = 0;
                             if (auto s = row.Scan(id, direction); !s) return s;
                             out.emplace(std::move(id), static_cast<EmailDirection>(direction));
                             return base::Ok();
                         });
    if (!st) return base::Fail(st.error());
    return out;  // nothing was written: the transaction is rolled back
}

// Only builds the objects; nothing is deleted until Delete runs them, in this order, in its
// transaction.
base::Result<Transactioners> Account::prepareForDeletion() const {
    if (Name.empty()) return base::Fail(ErrAccountNameIsEmpty());
    Transactioners objects;
    objects.push_back(NewAccountLimitWithName(Name));
    objects.push_back(NewAccountStateWithName(Name));
    objects.push_back(NewEmailAccountWithName(Name));
    return objects;
}

// Removes the messages first, one by one, and then the account's own objects in a single
// transaction. The message deletes get no transaction from here, so the last one does not cover
// them: if the third message fails, the first two are not restored and the account's own objects
// are untouched. A repeated call reads the list of messages anew.
base::Status Account::Delete() const {
    auto emails = getEmailIdsDirectionMap();
    if (!emails) {
        return base::Fail(base::Wrap(emails.error(), "failed to get email ids for account {}", Name));
    }
    for (const auto& entry : *emails) {
        Email e;
        e.ID = entry.first;
        e.AccountName = Name;
        if (auto st = e.Delete(); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to delete email {} for account {}", entry.first, Name));
        }
    }

    auto objects = prepareForDeletion();
    if (!objects) return base::Fail(base::Errorf("failed to prepare object '{}': {}", Name, objects.error()));
    // The deadline starts only now, so the time spent on the messages does not count against it.
    ScopedTimeout deadline(kDeleteTimeout);
    const base::Context& ctx = deadline.Ctx();
    auto tx = db::QuarantineDB().Begin(ctx);
    if (!tx) return base::Fail(base::Wrap(tx.error(), "failed to init transaction"));
    for (auto& o : *objects) {
        if (auto st = o->AppendToDeleteTnx(ctx, *tx); !st) {
            // One failed object leaves before Commit, so the objects handled before it in this
            // transaction are rolled back too.
            return base::Fail(base::Wrap(st.error(), "failed to delete Account object"));
        }
    }
    return tx->Commit();
}

}  // namespace sv::models
