#pragma once
// White- and black-list entries of sender objects (so_white_black_list).
//
//   auto rec = NewWhitelistRecord(constants::SoType::SenderEmail,
//   "a@x.com").WithExpirationDate(DefaultExpirationDate()); if (auto st = rec.Create(ctx); !st) { ... } auto listed =
//   GetWhitelistedObjects(ctx);              // unexpired list-type-1 entries
//
// Only list type 1 is ever read; black-list entries are stored and removed, nothing more.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/am/clock.h"
#include "models/am/constants/constants.h"

namespace sv::models::am {

struct WhiteBlackList {
    int64_t Id = 0;    // filled by GetWhitelistedObjects only
    std::string SoId;  // never stored nor read
    constants::SoType SoType{0};
    std::string SoName;
    SysTime ExpirationDate{};  // the zero point: the epoch
    constants::SoWBListType ListType{0};

    // Sets ExpirationDate; returns the record for chaining.
    WhiteBlackList& WithExpirationDate(SysTime t);

    // Drops the object from the sender-object cache first (also when refused), then checks the kind
    // ("%d is unsupported sender object type"), the list type ("%d is unsupported list type"), replaces an expiry
    // before now (the zero point included) by DefaultExpirationDate() in this record, checks the name
    // (ErrEmptyName()), and inserts one row in a transaction under ctx ("failed to create wb record: %w" for the
    // insert or the commit). The cache is dropped again after the commit.
    [[nodiscard]] base::Status Create(const base::Context& ctx);

    // Drops the object from the cache first, checks the kind ("unsupported soType: %d") and the name
    // (ErrEmptyName()), then removes every entry of that kind and name, of either list, in a transaction
    // ("failed to delete wb record: %w"); deleting nothing succeeds. The cache is dropped again after the commit.
    [[nodiscard]] base::Status Delete(const base::Context& ctx);
};

// A list-type-1 entry of that kind and name with the zero expiry (Create turns it into the default).
WhiteBlackList NewWhitelistRecord(constants::SoType soType, std::string name);

// The list-type-1 entries whose expiry is later than now (the model clock), read on the database handle outside any
// transaction, in the database's order; ListType 1, SoId empty, SoType from the stored name (0 when unknown). A
// failed query is returned unchanged; a failed read gives "faield to scan id: %w".
[[nodiscard]] base::Result<std::vector<WhiteBlackList>> GetWhitelistedObjects(const base::Context& ctx);

}  // namespace sv::models::am
