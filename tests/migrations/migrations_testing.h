#pragma once
// What the migrations tests share: an older installation's migration set and the cost of one statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/migrate.h"

namespace sv::migrations_test {

// The embedded files of a set up to a version: an older installation's state.
inline db::MigrationSet Upto(std::string_view set, int64_t maxVersion) {
    db::MigrationSet out{std::string(set), {}};
    for (const auto& f : db::EmbeddedMigrations(set).files) {
        if (f.version <= maxVersion) out.files.push_back(f);
    }
    return out;
}

// SQLite's virtual-machine steps of one statement, the triggers it fires included: a count of the rows it visits.
inline int64_t VMSteps(sqlite3* conn, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(conn);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(conn);
    const int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
    sqlite3_finalize(stmt);
    return steps;
}

}  // namespace sv::migrations_test
