#pragma once
// SQL functions of our own, registered on every pool connection. Internal to db.
#include <sqlite3.h>

namespace sv::db::internal {

// sv_sum(x): the sum of the non-NULL x as a 64-bit integer, 0 over no rows. The exact sum is clamped to
// [-9223372036854775808, 9223372036854775807] where SUM fails with "integer overflow"; each value counts as
// CAST(x AS INTEGER) (a real as its integer part, a text as its leading number or 0), so the result is never REAL.
int RegisterFunctions(sqlite3* h);

}  // namespace sv::db::internal
