#pragma once
// Moves an account's used bytes of a direction with its held messages, inside the message's own transaction: a
// save adds the size (creating the account with the server defaults when it is new), a delete takes it off again,
// never below 0.
#include <cstdint>
#include <memory>
#include <string>

#include "models/account.h"
#include "models/email_direction.h"
#include "models/transactioner.h"

namespace sv::models {

class accountStateUpdater final : public transactioner {
public:
    accountStateUpdater(std::string emailID, std::string accountName, int64_t updateOnBytes, EmailDirection direction)
        : emailID_(std::move(emailID)),
          accountName_(std::move(accountName)),
          updateOnBytes_(updateOnBytes),
          direction_(direction) {}

    // The save step.
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;
    // The delete step: the owner is the account of the message's ea row, restricted to the record's account name
    // when it has one; a message of another account (or without an ea row) fails, so nothing is deleted.
    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;

    // The account named accountName with its effective quota; ErrNoSuchAccount() when it has no al+ast rows.
    base::Result<Account> getAccountByName(const base::Context& ctx, db::Tx& tx) const;
    // The owner of emailID.
    base::Result<Account> getAccountByEmailID(const base::Context& ctx, db::Tx& tx) const;

private:
    base::Status defineEmailSizeAndDirection(const base::Context& ctx, db::Tx& tx);
    base::Status updateUsedBytesAndState(const base::Context& ctx, int64_t usedBytes, std::string_view state,
                                         db::Tx& tx);

    std::string emailID_;
    std::string accountName_;
    int64_t updateOnBytes_;
    EmailDirection direction_;
};

std::unique_ptr<accountStateUpdater> NewAccountStateUpdaterForInsert(std::string emailID, std::string accountName,
                                                                     int64_t size, EmailDirection direction);
std::unique_ptr<accountStateUpdater> NewAccountStateUpdaterForDelete(std::string emailID, std::string accountName);

// The owner lookup of a delete: by the message's identifier, and its account when the record names one.
std::string AccountByEmailIDSQL(bool withAccount);

}  // namespace sv::models
