#pragma once
// The service's own SQL functions (registered on every connection of a pool):
//   sv_sum(x)  SUM clamped to the 64-bit range: each value as CAST(x AS INTEGER), NULL adding nothing, 0 over no
//              rows; never REAL, never "integer overflow".

namespace sv::db {

// Whether an sv_sum on this thread clamped its sum since the last call (SQLite runs a statement on the caller's
// thread), and clears the mark.
bool TakeSumSaturated();

}  // namespace sv::db
