#pragma once
// The set-up of the per-kind tables of models/am/tables.h.

namespace sv::models::am::internal {

// Builds the maps once (step 2 of Init).
void BuildTables();

}  // namespace sv::models::am::internal
