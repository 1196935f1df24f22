/*
 * Counts an account's releases over a sliding hour, records and expires them, and picks the
 * accounts that have filled a given share of their quota. Insert adds the rows that
 * GetReleasesStatForAccount counts and CleanExpiredReleasesStatsRecords deletes. Nothing here
 * compares Count with HourlyLimit; that is left to the caller.
 */
#include "models/releases_stat.h"

#include <fmt/format.h>

#include <string>

#include "db/db.h"
#include "db/row_errors.h"
#include "models/account_defaults.h"
#include "models/errors.h"
#include "models/timeouts.h"

namespace sv::models {

base::Result<ReleasesStat> GetReleasesStatForAccount(const std::string& accountName) {
    ScopedTimeout deadline(kReleaseCountTimeout);
    ReleasesStat stat{.AccountName = accountName};
    // The count is a subquery, so an account without releases still gives a row with 0, while the
    // outer al row decides whether there is a result at all. The name is bound twice, once for
    // each placeholder.
    auto st = db::QuarantineDB().Get(
        deadline.Ctx(),
        "SELECT (SELECT COUNT(*) FROM releases_stats WHERE account_name = ? "
        "AND release_time > strftime('%s', 'now') - 3600), releases_limit FROM al WHERE account_name = ?",
        {accountName, accountName}, stat.Count, stat.HourlyLimit);
    if (!st) return base::Fail(base::Wrap(st.error(), "failed to get releases stats"));
    // In al, -1 stands for the default limit, so callers never have to handle that marker
    // themselves.
    if (stat.HourlyLimit == -1) stat.HourlyLimit = CachedAccountDefaults().ReleasesLimit();
    return stat;
}

base::Status ReleasesStat::Insert() const {
    ScopedTimeout deadline(kReleaseInsertTimeout);
    const base::Context& ctx = deadline.Ctx();
    SV_ASSIGN_OR_RETURN(auto tx, db::QuarantineDB().Begin(ctx));
    SV_TRY(tx.Exec(ctx, "INSERT INTO releases_stats (account_name, release_time) VALUES (?, strftime('%s', 'now'))",
                   {AccountName}));
    return tx.Commit();
}

// Deletes strictly older rows while the count takes strictly newer ones, so cleaning never changes
// a count. With the clock at 10000, a release at 6400 is neither counted nor deleted.
base::Status CleanExpiredReleasesStatsRecords(const base::Context& ctx) {
    SV_ASSIGN_OR_RETURN(auto tx, db::QuarantineDB().Begin(ctx));
    SV_TRY(tx.Exec(ctx, "DELETE FROM releases_stats WHERE release_time < strftime('%s', 'now') - 3600"));
    return tx.Commit();
}

// With a factor of 0.9, a quota of 1000 selects an account from 900 used bytes on. If the quota is
// -1 and no default row exists, the limit is NULL, the comparison is not true and the account is
// left out.
base::Result<std::vector<Account>> AccountsToClean(EmailDirection direction, double factor) {
    if (IsUndefined(direction)) return base::Fail(ErrInvalidEmailDirection());
    const std::string_view used = GetALUsedBytesColumnName(direction);
    // The column comes from the fixed direction table; the factor is bound, rounded as the cleaner configures it.
    const std::string sql = fmt::format(
        "SELECT account_name, effective_limit, used FROM (SELECT al.account_name AS account_name, "
        "CASE WHEN al.limit_bytes = -1 THEN (SELECT MAX(int_value) FROM account_default_settings "
        "WHERE setting = 'limit_bytes') ELSE al.limit_bytes END AS effective_limit, al.{} AS used FROM al) "
        "WHERE used >= effective_limit * ?",
        used);
    const double rounded = std::stod(fmt::format("{:.6f}", factor));

    std::vector<Account> out;
    db::RowErrors rowErrors;
    auto st = db::QuarantineDB().ForEach(
        base::Context::Background(), sql, {rounded}, [&](const db::Row& row) -> base::Status {
            Account a;
            int64_t usedBytes = 0;
            if (auto e = row.Scan(a.Name, a.LimitBytes, usedBytes); !e) {
                // Returning Ok keeps the loop going, so that all bad rows are collected; the check
                // after the loop then fails the whole call and drops the partial list.
                rowErrors.Add(fmt::format("scan failed: {}", e.error()));
                return base::Ok();
            }
            (direction == EmailDirection::Out ? a.UsedBytesOut : a.UsedBytesIn) = usedBytes;
            out.push_back(std::move(a));
            return base::Ok();
        });
    if (!st) return base::Fail(st.error());
    if (!rowErrors.Empty()) return base::Fail(base::Errorf("select failed, errors: {}", rowErrors.Joined()));
    return out;
}

}  // namespace sv::models
