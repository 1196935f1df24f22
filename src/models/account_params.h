#pragma once
// Accounts found by exact name or by a search with filters, paging and ordering, with the server defaults filled
// in and the number of all matching accounts.
//
//   models::AccountParams one{.AccountName = "alice"};                 // exact lookup
//   models::AccountParams some{.IsSearch = true, .AccountName = "al", .Used = 100, .UsedType = "gte"};
//   auto found = some.Select();   // found->Items, found->MaxCount
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/writer.h"
#include "models/account.h"
#include "models/email_params.h"

namespace sv::models {

// "gte", "lte" or "eq" (the default).
using CompareType = std::string;
inline constexpr std::string_view kCompareGTE = "gte";
inline constexpr std::string_view kCompareLTE = "lte";
inline constexpr std::string_view kCompareEQ = "eq";

inline constexpr int64_t kMaxAccountsPerPage = 120;

struct AccountResponse {
    std::vector<Account> Items;
    int64_t MaxCount = 0;
};

void WriteJSON(base::json::ObjectWriter& w, const AccountResponse& r);

struct AccountParams {
    bool IsSearch = false;    // false: exact lookup by AccountName
    std::string AccountName;  // exact, or a part of the name in search mode
    std::string State;
    int64_t LimitBytes = 0;  // used when above 0
    int64_t Used = 0;        // outgoing used bytes, used when 1 or more
    int64_t UsedIn = 0;      // incoming used bytes, used when above 0 and Used is not in use
    CompareType LimitType;
    CompareType UsedType;
    int64_t Limit = 0;
    int64_t Offset = 0;
    std::string OrderBy;
    int64_t orderDirection = 0;  // set by prepare: 0 none, 1 ascending, 2 descending
    std::string orderColumn;
    std::string orderTable;

    // selectDB, then the defaults filled into every record. Errors: "query DB failed: ...".
    [[nodiscard]] base::Result<AccountResponse> Select();
    // The records as stored.
    [[nodiscard]] base::Result<AccountResponse> selectDB();
    [[nodiscard]] base::Result<int64_t> MaxCount() const;

    // Idempotent.
    void prepare();
    [[nodiscard]] base::Result<Query> buildSelectQuery(bool count) const;
};

}  // namespace sv::models
