/*
 * Adds, removes and lists white- and black-list rows while keeping the sender-object cache in step
 * with them. Create and Delete follow one path: drop the cached object, validate, change the table
 * in a transaction, then drop the cached object again after the commit. GetWhitelistedObjects goes
 * to the database directly and does not use the cache.
 */
#include "models/am/white_black_list.h"

#include "db/db.h"
#include "models/am/errors.h"
#include "models/am/init.h"
#include "models/am/so_cache.h"

namespace sv::models::am {

namespace {

// Without a cache instance there is nothing to forget, so the list operations also work when none
// is set up.
void dropCached(const std::string& name, constants::SoType soType) {
    if (soCache* c = SoCacheInstance()) c->dropSenderObjectByName(name, soType);
}

// Rounds down rather than toward zero: half a second before the epoch gives -1, not 0.
int64_t unixOf(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

WhiteBlackList& WhiteBlackList::WithExpirationDate(SysTime t) {
    ExpirationDate = t;
    return *this;
}

WhiteBlackList NewWhitelistRecord(constants::SoType soType, std::string name) {
    WhiteBlackList r;
    r.SoType = soType;
    r.SoName = std::move(name);
    r.ListType = constants::SoWBListType::Whitelist;
    return r;
}

base::Status WhiteBlackList::Create(const base::Context& ctx) {
    dropCached(SoName, SoType);
    if (!constants::Supported(SoType)) {
        return base::Fail(base::Errorf("{} is unsupported sender object type", static_cast<uint64_t>(SoType)));
    }
    if (!constants::Supported(ListType)) {
        return base::Fail(base::Errorf("{} is unsupported list type", static_cast<uint64_t>(ListType)));
    }
    // Compared in whole seconds, so an expiry within the current second is kept. The zero point
    // gives 0, which is before now, and takes the default. The name is checked only afterwards, so
    // a call refused for an empty name may already have changed ExpirationDate.
    if (unixOf(ExpirationDate) < NowUnix()) ExpirationDate = DefaultExpirationDate();
    if (SoName.empty()) return base::Fail(ErrEmptyName());

    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    // The kind is stored as its text name and the list type as a number; GetWhitelistedObjects
    // relies on both forms when it filters and converts the rows.
    auto r = tx->Exec(ctx,
                      "INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type) "
                      "VALUES (?, ?, ?, ?)",
                      {constants::String(SoType), SoName, unixOf(ExpirationDate), static_cast<int64_t>(ListType)});
    if (!r) return base::Fail(base::Wrap(r.error(), "failed to create wb record"));
    if (auto st = tx->Commit(); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to create wb record"));
    }
    // A verdict between the first drop and the commit may have cached the old flag again.
    dropCached(SoName, SoType);
    return base::Ok();
}

base::Status WhiteBlackList::Delete(const base::Context& ctx) {
    dropCached(SoName, SoType);
    if (!constants::Supported(SoType)) {
        return base::Fail(base::Errorf("unsupported soType: {}", static_cast<uint64_t>(SoType)));
    }
    if (SoName.empty()) return base::Fail(ErrEmptyName());

    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    // INDEXED BY makes SQLite reject the statement if so_wbl_so_name is missing or unusable,
    // instead of scanning the table. Renaming or dropping that index therefore breaks deletion.
    auto r =
        tx->Exec(ctx, "DELETE FROM so_white_black_list INDEXED BY so_wbl_so_name WHERE so_type = ? AND so_name = ?",
                 {constants::String(SoType), SoName});
    if (!r) return base::Fail(base::Wrap(r.error(), "failed to delete wb record"));
    if (auto st = tx->Commit(); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to delete wb record"));
    }
    // Needed for the same reason as in Create: the object may have been cached again, with its old
    // flag, before the commit.
    dropCached(SoName, SoType);
    return base::Ok();
}

base::Result<std::vector<WhiteBlackList>> GetWhitelistedObjects(const base::Context& ctx) {
    std::vector<WhiteBlackList> out;
    // Keeps a failure to read a row apart from a failure of the query itself, since only the
    // former gets the scan prefix.
    std::optional<base::Error> scanErr;
    auto st = db::AMDB().Reads().ForEach(ctx,
                                         "SELECT id, so_type, so_name, expiration_date FROM so_white_black_list "
                                         "WHERE list_type = 1 AND expiration_date > ?",
                                         {NowUnix()}, [&](const db::Row& row) -> base::Status {
                                             WhiteBlackList r;
                                             std::string soType;
                                             int64_t expiry = 0;
                                             if (auto s = row.Scan(r.Id, soType, r.SoName, expiry); !s) {
                                                 scanErr = s.error();
                                                 return s;
                                             }
                                             r.SoType = constants::SoTypeFromString(soType);
                                             r.ExpirationDate = SysTime(std::chrono::seconds(expiry));
                                             r.ListType = constants::SoWBListType::Whitelist;
                                             out.push_back(std::move(r));
                                             return base::Ok();
                                         });
    // Tested before st, so that a row failure is reported with its prefix whatever status ForEach
    // returned for it. Rows collected before the failure are discarded.
    if (scanErr) return base::Fail(base::Wrap(*scanErr, "faield to scan id"));
    if (!st) return base::Fail(st.error());
    return out;
}

}  // namespace sv::models::am
