/*
 * Keeps an account's used-bytes counters in step with the messages that are stored and deleted. It
 * works inside the caller's transaction and never commits, so the counter and the message change
 * succeed or fail together. An insert finds the account by name, creates it when missing and adds
 * the message size. A delete reads size and direction from the message's eh row, finds the owner
 * through ea and subtracts. Both finish in updateUsedBytesAndState, which picks the counter by
 * direction.
 */
#include "models/account_state_updater.h"

#include <fmt/format.h>

#include "log/log.h"
#include "models/errors.h"

namespace sv::models {

namespace {

// The effective quota: the account's own, or the largest default row when it stores -1, or 0 when neither.
constexpr std::string_view kAccountByNameSQL =
    "SELECT ast.state, "
    "COALESCE(CASE WHEN al.limit_bytes = -1 THEN (SELECT MAX(int_value) FROM account_default_settings "
    "WHERE setting = 'limit_bytes') ELSE al.limit_bytes END, 0), "
    "al.used_bytes_out, al.used_bytes_in "
    "FROM ast INNER JOIN al ON ast.account_name = al.account_name "
    "WHERE ast.account_name = ?";

// Returns limit_bytes as stored, so -1 can come back here, unlike in the lookup by name. The ea,
// ast and al rows must all still exist when it runs.
constexpr std::string_view kAccountByEmailIDSQL =
    "SELECT ast.account_name, ast.state, al.limit_bytes, al.used_bytes_out, al.used_bytes_in "
    "FROM ast INNER JOIN ea ON ast.account_name = ea.account_name "
    "INNER JOIN al ON ast.account_name = al.account_name "
    "WHERE ea.email_id = ?";

}  // namespace

// With withAccount set the text has a second placeholder, so the caller must bind the account name
// after the message identifier. getAccountByEmailID uses the same emptiness test for both.
std::string AccountByEmailIDSQL(bool withAccount) {
    std::string sql(kAccountByEmailIDSQL);
    // The message's own row, found by its identifier: the account's index would walk all its messages.
    if (withAccount) sql += " AND +ea.account_name = ?";
    return sql;
}

// Fills the name, state, effective limit and the two counters; the other settings are not read, so
// the result is not a full record to save. A missing row becomes ErrNoSuchAccount, which
// AppendToInsertTnx relies on to tell "create it" from a database failure.
base::Result<Account> accountStateUpdater::getAccountByName(const base::Context& ctx, db::Tx& tx) const {
    Account a;
    a.Name = accountName_;
    auto st = tx.Get(ctx, kAccountByNameSQL, {accountName_}, a.State, a.LimitBytes, a.UsedBytesOut, a.UsedBytesIn);
    if (st) return a;
    if (base::Is(st.error(), base::ErrNoRows())) return base::Fail(ErrNoSuchAccount());
    log::Instance().Error("failed to get account", {log::String("account", accountName_), log::Err(st.error())});
    return base::Fail(base::Errorf("db failed to get account by name: {}", st.error()));
}

base::Result<Account> accountStateUpdater::getAccountByEmailID(const base::Context& ctx, db::Tx& tx) const {
    if (emailID_.empty()) return base::Fail(ErrEmailIDIsEmpty());
    const std::string sql = AccountByEmailIDSQL(!accountName_.empty());
    db::Args args{emailID_};
    if (!accountName_.empty()) args.emplace_back(accountName_);
    Account a;
    auto st = tx.Get(ctx, sql, args, a.Name, a.State, a.LimitBytes, a.UsedBytesOut, a.UsedBytesIn);
    if (st) return a;
    log::Instance().Error("error getting email",
                          {log::String("emailID", emailID_), log::String("query", sql), log::Err(st.error())});
    return base::Fail(base::Wrap(st.error(), "db failed to get account by emailID"));
}

// Stores the size in updateOnBytes_ and the direction in direction_ for the rest of the delete.
// The eh row has to be read before it is deleted in the same transaction, or the bytes would stay
// on the account.
base::Status accountStateUpdater::defineEmailSizeAndDirection(const base::Context& ctx, db::Tx& tx) {
    if (emailID_.empty()) {
        return base::Fail(base::Wrap(ErrEmailIDIsEmpty(), "account {}", accountName_));
    }
    int64_t size = 0;
    int64_t direction = 0;
    auto st = tx.Get(ctx, "SELECT size_bytes, direction FROM eh WHERE email_id = ?", {emailID_}, size, direction);
    if (st) {
        updateOnBytes_ = size;
        direction_ = static_cast<EmailDirection>(direction);
        return base::Ok();
    }
    if (base::Is(st.error(), base::ErrNoRows())) {
        // The head is gone already: nothing to take off, the rest of the delete goes on.
        log::Instance().Error(
            "failed to get email size and direction",
            {log::String("emailID", emailID_), log::String("account", accountName_), log::Err(st.error())});
        // A definite direction is needed because updateUsedBytesAndState refuses one without a
        // column. With updateOnBytes_ still 0, the outgoing counter is simply written back with
        // its old value.
        direction_ = EmailDirection::Out;
        return base::Ok();
    }
    return base::Fail(base::Errorf("failed to get email size: {}", st.error()));
}

// usedBytes is the new total, not a difference; the callers compute it from a value read in the
// same transaction. An empty state leaves the ast row alone.
base::Status accountStateUpdater::updateUsedBytesAndState(const base::Context& ctx, int64_t usedBytes,
                                                          std::string_view state, db::Tx& tx) {
    const std::string_view column = GetALUsedBytesColumnName(direction_);
    if (column.empty()) {
        // A head row whose direction is neither out nor in: refuse rather than build an SQL text without a column.
        return base::Fail(base::Wrap(ErrInvalidEmailDirection(), "failed to update limit for account"));
    }
    // A column name cannot be a bound parameter, so it is formatted into the text, while the
    // values are bound.
    if (auto r =
            tx.Exec(ctx, fmt::format("UPDATE al SET {} = ? WHERE account_name = ?", column), {usedBytes, accountName_});
        !r) {
        return base::Fail(base::Wrap(r.error(), "failed to update limit for account"));
    }
    if (!state.empty()) {
        if (auto r = tx.Exec(ctx, "UPDATE ast SET state = ? WHERE account_name = ?", {state, accountName_}); !r) {
            return base::Fail(base::Errorf("failed to set state to {} for account: {}", state, r.error()));
        }
    }
    return base::Ok();
}

// The checks come before any query, so bad input leaves the transaction untouched. A size of 0 is
// accepted, a negative one is not.
base::Status accountStateUpdater::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    if (emailID_.empty()) return base::Fail(ErrEmailIDIsEmpty());
    if (accountName_.empty()) return base::Fail(ErrAccountNameIsEmpty());
    if (IsUndefined(direction_)) return base::Fail(ErrInvalidEmailDirection());
    if (updateOnBytes_ < 0) {
        return base::Fail(base::Errorf("wrong update size '{}' for account '{}'", updateOnBytes_, accountName_));
    }

    auto account = getAccountByName(ctx, tx);
    if (!account && base::Is(account.error(), ErrNoSuchAccount())) {
        log::Instance().Info("there is no account, creating it with defaults",
                             {log::String("accountName", accountName_)});
        Account fresh;
        fresh.Name = accountName_;
        // -1 in the three settings makes the account follow the server defaults, also when they
        // change later.
        fresh.LimitBytes = -1;
        fresh.UsedBytesOut = 0;
        fresh.UsedBytesIn = 0;
        fresh.State = std::string(kStateActive);
        fresh.ReleasesLimit = -1;
        fresh.IncomingFiltrationEnabled = -1;
        // The account is created in the caller's transaction, so a rollback of the message removes
        // the new account as well.
        if (auto st = fresh.saveInTx(ctx, tx); !st) {
            return base::Fail(base::Errorf("failed to create account {}: {}", accountName_, st.error()));
        }
        // Read again rather than taken from fresh, so both branches go on with a record from the
        // same query, with the effective limit in place of -1.
        account = getAccountByName(ctx, tx);
        if (!account) {
            return base::Fail(
                base::Errorf("failed to get account {} after creation: {}", accountName_, account.error()));
        }
    } else if (!account) {
        return base::Fail(account.error());
    }

    // Only the counter of this direction moves: 700 bytes used and a message of 300 give 1000.
    return updateUsedBytesAndState(ctx, account->UsedBytesForDirection(direction_) + updateOnBytes_, "", tx);
}

base::Status accountStateUpdater::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    // 0 means the size is not known yet, as NewAccountStateUpdaterForDelete leaves it. This has to
    // come before the subtraction, which needs direction_ as well as the size.
    if (updateOnBytes_ == 0) {
        if (auto st = defineEmailSizeAndDirection(ctx, tx); !st) return st;
    }
    auto owner = getAccountByEmailID(ctx, tx);
    if (!owner) return base::Fail(base::Wrap(owner.error(), "failed to get account"));
    // The name may have been empty until now, and the updates below select their rows by it.
    accountName_ = owner->Name;
    // The counter stops at 0: with 100 bytes recorded, taking off 300 stores 0 and not -200.
    const int64_t used = std::max<int64_t>(0, owner->UsedBytesForDirection(direction_) - updateOnBytes_);
    // An active owner is written back as active; any other state is left as it is.
    const std::string_view state = owner->State == kStateActive ? kStateActive : std::string_view();
    return updateUsedBytesAndState(ctx, used, state, tx);
}

std::unique_ptr<accountStateUpdater> NewAccountStateUpdaterForInsert(std::string emailID, std::string accountName,
                                                                     int64_t size, EmailDirection direction) {
    return std::make_unique<accountStateUpdater>(std::move(emailID), std::move(accountName), size, direction);
}

// Size 0 and the undefined direction are placeholders that AppendToDeleteTnx replaces from the eh
// row. An empty accountName is allowed: the owner is then found by the message identifier alone.
std::unique_ptr<accountStateUpdater> NewAccountStateUpdaterForDelete(std::string emailID, std::string accountName) {
    return std::make_unique<accountStateUpdater>(std::move(emailID), std::move(accountName), 0,
                                                 EmailDirection::Undefined);
}

}  // namespace sv::models
