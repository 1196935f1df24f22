#pragma once
// Shared steps of find-or-create.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/sql.h"
#include "models/am/constants/constants.h"

namespace sv::models::am::internal {

// A stored limit of -1 is the server default of the kind.
int64_t EffectiveLimit(int64_t stored, constants::SoType soType);

// One INSERT OR IGNORE in a transaction of its own under ctx; true when it stored a row. beforeInsert runs after
// BEGIN (the debug lines of the kinds that log).
[[nodiscard]] base::Result<bool> InsertOrIgnore(const base::Context& ctx, const std::string& sql, const db::Args& args,
                                                const std::function<void()>& beforeInsert = {});

}  // namespace sv::models::am::internal
