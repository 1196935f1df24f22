#pragma once
// A table writer: the statements of one record's rows, run on an open transaction.
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/sql.h"

namespace sv::models {

class transactioner {
public:
    virtual ~transactioner() = default;
    [[nodiscard]] virtual base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) = 0;
    [[nodiscard]] virtual base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) = 0;
};

using Transactioners = std::vector<std::unique_ptr<transactioner>>;

// "insert \"eh\" failed: <cause>", the cause kept.
base::Error operationError(std::string_view operation, std::string_view table, const base::Error& cause);

}  // namespace sv::models
