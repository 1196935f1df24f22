#pragma once
// The rows of a query as text, for comparing a table with what a test expects:
//   EXPECT_EQ(sv::testing::Rows(db::QuarantineDB(), "SELECT sender, rowid FROM es"), (Strings{"a@x.test|1"}));
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "db/sql.h"
#include "testing/status.h"

namespace sv::testing {

// Every row as its columns joined by "|", NULL written as "NULL".
inline std::vector<std::string> Rows(db::Querier& q, std::string_view sql, const db::Args& args = {}) {
    static const base::Context ctx = base::Context::Background();
    std::vector<std::string> out;
    auto st = q.ForEach(ctx, sql, args, [&](const db::Row& row) -> base::Status {
        std::string line;
        for (int i = 0; i < row.ColumnCount(); ++i) {
            if (i > 0) line += '|';
            auto v = row.NullText(i);
            line += v ? *v : "NULL";
        }
        out.push_back(std::move(line));
        return base::Ok();
    });
    SV_EXPECT_OK(st) << sql;
    return out;
}

}  // namespace sv::testing
