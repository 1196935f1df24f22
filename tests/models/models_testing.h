#pragma once
// The models tests' fixture: a temporary storage root with both databases opened and migrated by the real
// migrations, a capture of the process log, and helpers that read and write the tables directly.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "db/db_testing.h"
#include "models/account_defaults.h"
#include "models/email.h"
#include "testing/rows.h"
#include "testing/status.h"

namespace sv::models::testing {

inline const base::Context& Ctx() {
    static const base::Context ctx = base::Context::Background();
    return ctx;
}

// Every row as its columns joined by "|", NULL written as "NULL".
inline std::vector<std::string> Rows(std::string_view sql, const db::Args& args = {}) {
    return sv::testing::Rows(db::QuarantineDB(), sql, args);
}

inline int64_t Count(std::string_view table) {
    int64_t n = -1;
    auto st = db::QuarantineDB().Get(Ctx(), "SELECT COUNT(*) FROM " + std::string(table), {}, n);
    SV_EXPECT_OK(st) << table;
    return n;
}

inline void Exec(std::string_view sql, const db::Args& args = {}) {
    auto r = db::QuarantineDB().Exec(Ctx(), sql, args);
    SV_ASSERT_OK(r) << sql;
}

// A plain sqlite3 connection to one of the databases, as an operator has it (recursive triggers as it sets them).
class Operator {
public:
    explicit Operator(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(h_, 5000);
    }
    ~Operator() { sqlite3_close(h_); }
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    // The result code; a constraint failure is an operator's ordinary outcome, anything else fails the test.
    int Exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK && (sqlite3_extended_errcode(h_) & 0xff) != SQLITE_CONSTRAINT) {
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        }
        sqlite3_free(err);
        return rc;
    }
    // Every row as its columns joined by "|", NULL written as "NULL".
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(h_);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i > 0) line += '|';
                const auto* v = sqlite3_column_text(st, i);
                line += v ? reinterpret_cast<const char*>(v) : "NULL";
            }
            out.push_back(std::move(line));
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* h_ = nullptr;
};

// A message that passes every check of a save.
inline Email NewEmail(std::string account = "u9", std::string direction = "out", int64_t size = 100) {
    Email e;
    e.SizeBytes = size;
    e.AccountName = std::move(account);
    e.Sender = "s@example.test";
    e.Recipients = {"r1@example.test"};
    e.ReceivedDate = 1700000000;
    e.Subject = "hello";
    e.Reasons = std::vector<std::string>{"BAYES_SPAM"};
    e.Direction = std::move(direction);
    return e;
}

// The storage configuration of a root with the test's file names.
inline config::StorageConfig StorageAt(const std::string& root) {
    config::StorageConfig s;
    s.RootDir = root;
    s.QuarantineIndexName = "quarantine.db";
    s.ActivityMonitorIndexName = "am.db";
    return s;
}

// Both database files migrated once per test binary; each test starts from a copy.
inline const std::string& MigratedTemplate() {
    static const std::string dir = [] {
        static db::testing::TempDir keep;
        const std::string root = keep.file("template");
        auto st = db::Init(StorageAt(root));
        if (!st) throw std::runtime_error("migrating the template failed: " + st.error().Text());
        db::Close();
        return root;
    }();
    return dir;
}

class ModelsDB : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& tmpl = MigratedTemplate();
        auto& s = config::Instance().Storage;
        s = StorageAt(dir_.file("storage"));
        config::Instance().Cleaner.RootDir = s.RootDir;
        std::filesystem::create_directories(s.RootDir);
        for (const char* f : {"quarantine.db", "am.db"}) {
            std::filesystem::copy_file(tmpl + "/" + f, s.RootDir + "/" + f);
        }
        auto st = db::Init(s);
        SV_ASSERT_OK(st);
        // The process cache may have been loaded (or changed) by an earlier test: it follows this database. Its
        // first load in a process is logged into this test's capture only when this test happens to run first.
        const size_t before = log_.Size();
        auto& defaults = CachedAccountDefaults();
        log_.Drop(before, log_.Size());
        SV_ASSERT_OK(defaults.sync());
    }
    void TearDown() override {
        db::Close();
        config::Instance().Storage = {};
    }

    std::string Root() const { return config::Instance().Storage.RootDir; }

    // Writes the message's file where the storage tree keeps it.
    std::string PutFile(const std::string& id, std::string_view content = "message") const {
        const std::string dir = Root() + "/" + id.substr(0, 2) + "/" + id.substr(2, 2);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/" + id) << content;
        return dir + "/" + id;
    }

    db::testing::TempDir dir_;
    db::testing::LogCapture log_;
};

}  // namespace sv::models::testing
