#pragma once
// An account's releases of its own outgoing messages in the last hour, against its hourly limit, and the accounts
// whose usage of a direction has reached a share of their quota (the cleaner's candidates). "Now" is the
// database's clock.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/account.h"
#include "models/email_direction.h"

namespace sv::models {

struct ReleasesStat {
    std::string AccountName;
    int64_t Count = 0;        // releases in the last hour
    int64_t HourlyLimit = 0;  // the default in place of -1

    // Records one release of AccountName now (15 s).
    [[nodiscard]] base::Status Insert() const;
};

// The releases later than an hour ago and the account's limit (5 s). An account without an al row fails.
[[nodiscard]] base::Result<ReleasesStat> GetReleasesStatForAccount(const std::string& accountName);

// Removes the records earlier than an hour ago, in one transaction under ctx.
[[nodiscard]] base::Status CleanExpiredReleasesStatsRecords(const base::Context& ctx);

// The accounts whose used bytes of the direction are at least their effective quota times factor (rounded to six
// decimals). Each record carries Name, LimitBytes (the effective quota) and the direction's used bytes. Direction
// neither out nor in: ErrInvalidEmailDirection().
[[nodiscard]] base::Result<std::vector<Account>> AccountsToClean(EmailDirection direction, double factor);

}  // namespace sv::models
