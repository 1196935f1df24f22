/*
 * Runs Init against small migration sets and checks what it leaves on disk, in the version tables
 * and in the log. Init publishes two process-wide handles, reached through QuarantineDB() and
 * AMDB(), so the tests share that state and the fixture closes it after each one. A second Init in
 * the same test stands for a restart: it closes the former pair and reads the version already on
 * disk. The last test runs the program's own embedded sets the same way.
 */
#include "db/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/db_testing.h"
#include "testing/status.h"

namespace sv::db {
namespace {

// Rows come back in insertion order, not sorted by version, so an expected list also checks the
// order in which the files ran. The leading 0 in those lists is the baseline row the runner writes
// before any file. The table name is joined into the text because SQL cannot bind an identifier as
// a parameter.
std::vector<int64_t> appliedVersions(DB& db, const std::string& table) {
    std::vector<int64_t> out;
    auto st =
        db.ForEach({}, "SELECT version_id FROM " + table + " WHERE is_applied = 1 ORDER BY id", {}, [&](const Row& r) {
            out.push_back(r.Int64(0));
            return r.Err();
        });
    SV_EXPECT_OK(st);
    return out;
}

// Reads the first column only. A failing query is reported as a test failure here, so a caller
// that expects an empty list is not satisfied by an SQL error.
std::vector<std::string> strings(DB& db, const std::string& sql) {
    std::vector<std::string> out;
    auto st = db.ForEach({}, sql, {}, [&](const Row& r) {
        out.push_back(r.Text(0));
        return r.Err();
    });
    SV_EXPECT_OK(st);
    return out;
}

std::string journalMode(DB& db) {
    std::string m;
    SV_EXPECT_OK(db.Get({}, "PRAGMA journal_mode", {}, m));
    return m;
}

// One name is relative and the other starts with a slash, yet both must land under the root:
// "/am/activity.db" under "/r" means "/r/am/activity.db".
config::StorageConfig storageUnder(const std::string& root) {
    config::StorageConfig s;
    s.RootDir = root;
    s.QuarantineIndexName = "index/quarantine.db";
    s.ActivityMonitorIndexName = "/am/activity.db";
    return s;
}

// so_accounts has the same columns in the same order as the quarantine set's table, which the
// SELECT * in file 21 depends on.
const MigrationSet kAM{
    "am", {{1, "0001_am.sql", "-- +goose Up\nCREATE TABLE so_accounts (id TEXT PRIMARY KEY, account_name TEXT);\n"}}};

// Files 1 and 21 keep activity-monitor rows in the quarantine database and move them to the attached one.
const MigrationSet kQuarantine{
    "quarantine",
    {
        {1, "0001_init.sql",
         "CREATE TABLE eh (email_id TEXT PRIMARY KEY);\nCREATE TABLE so_accounts (id TEXT PRIMARY KEY, account_name "
         "TEXT);\n"
         "INSERT INTO so_accounts VALUES ('q1', 'from-quarantine');\n"},
        {21, "0021_migrate_am_data.sql",
         "INSERT OR IGNORE INTO amDB.so_accounts SELECT * FROM so_accounts;\nDROP TABLE so_accounts;\n"},
        {22, "0022_migrate_default_settings.sql", "CREATE TABLE account_default_settings (name TEXT, value INT);\n"},
    }};

// TearDown runs before the members are destroyed, so the databases close while their directory and
// the log capture still exist.
class InitTest : public ::testing::Test {
protected:
    void TearDown() override { Close(); }
    testing::TempDir dir_;
    testing::LogCapture log_;
};

TEST_F(InitTest, FreshRootIsCreatedMigratedAndAttachedOnce) {
    const std::string root = dir_.file("it's a \"root\"");  // a path no SQL text could carry
    const auto s = storageUnder(root);
    // The order inside Init matters here: the activity-monitor file must be migrated first,
    // because quarantine file 21 inserts into its so_accounts table.
    SV_ASSERT_OK(Init(s, kAM, kQuarantine)) << log_.Text();
    EXPECT_TRUE(std::filesystem::exists(root + "/index/quarantine.db"));
    EXPECT_TRUE(std::filesystem::exists(root + "/am/activity.db"));
    EXPECT_EQ(QuarantineDB().Path(), root + "/index/quarantine.db");
    EXPECT_EQ(AMDB().Path(), root + "/am/activity.db");

    // The jump from 1 to 21 is accepted; versions need to rise, not to be consecutive.
    EXPECT_EQ(appliedVersions(QuarantineDB(), "goose_db_version"), (std::vector<int64_t>{0, 1, 21, 22}));
    EXPECT_EQ(appliedVersions(AMDB(), "am_goose_db_version"), (std::vector<int64_t>{0, 1}));
    // file 21 reached the attached activity-monitor file, which is detached again
    EXPECT_EQ(strings(AMDB(), "SELECT account_name FROM so_accounts"), (std::vector<std::string>{"from-quarantine"}));
    EXPECT_EQ(strings(QuarantineDB(), "SELECT name FROM pragma_database_list"), (std::vector<std::string>{"main"}));
    EXPECT_EQ(journalMode(QuarantineDB()), "wal");
    EXPECT_EQ(journalMode(AMDB()), "wal");

    // A new file has no version table, so the version query fails, is logged and counts as 0. That
    // is not above 21, hence the attach.
    EXPECT_TRUE(log_.Has("failed to get version"));
    EXPECT_FALSE(log_.Has("skip attaching AM DB"));
    auto connected = log_.WithMessage("db connected");
    // Two databases were opened, but one line is expected for the pair.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_NE(connected[0].find(R"({"sqlite3Version": "3.)"), std::string::npos) << connected[0];
    auto init = log_.WithMessage("init db");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_NE(init[0].find(R"("QuarantineIndexName": "index/quarantine.db", "QuarantineConnSuffix": "")"),
              std::string::npos)
        << init[0];

    // the second start finds version 22: nothing to attach, nothing to run
    SV_ASSERT_OK(Init(s, kAM, kQuarantine));
    // The capture covers the whole test, and this message was absent after the first Init, so it
    // must come from the second.
    EXPECT_TRUE(log_.Has("skip attaching AM DB"));
    EXPECT_EQ(appliedVersions(QuarantineDB(), "goose_db_version"), (std::vector<int64_t>{0, 1, 21, 22}));
    // the first holder was closed by the second Init
    EXPECT_TRUE(log_.Has("quarantine DB connection has been closed"));
}

TEST_F(InitTest, AttachHoldsUpToVersionTwentyOne) {
    const auto s = storageUnder(dir_.path());
    MigrationSet upTo21{"quarantine", {kQuarantine.files[0], kQuarantine.files[1]}};
    // The decision to attach uses the version found before the run: 0 here, which lets file 21
    // reach amDB. The database then stands at 21.
    SV_ASSERT_OK(Init(s, kAM, upTo21));
    // at 21 the next file still sees amDB
    MigrationSet at21 = upTo21;
    at21.files.push_back({22, "0022_x.sql", "INSERT INTO amDB.so_accounts VALUES ('a22', 'seen at 21');"});
    SV_ASSERT_OK(Init(s, kAM, at21)) << log_.Text();
    // Row q1 was moved by file 21 in the first Init, a22 was added by the second. Text order puts
    // a22 first.
    EXPECT_EQ(strings(AMDB(), "SELECT id FROM so_accounts ORDER BY id"), (std::vector<std::string>{"a22", "q1"}));
    // at 22 it does not
    MigrationSet at22 = at21;
    at22.files.push_back({23, "0023_x.sql", "INSERT INTO amDB.so_accounts VALUES ('a23', 'never');"});
    // The version on disk is now 22, so amDB is not attached and file 23 cannot resolve the name.
    auto st = Init(s, kAM, at22);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("migration for quarantine failed: ERROR 0023_x.sql: "))
        << st.error().Text();
    EXPECT_TRUE(st.error().Text().ends_with("no such table: amDB.so_accounts")) << st.error().Text();
    EXPECT_TRUE(log_.Has("skip attaching AM DB"));
}

TEST_F(InitTest, Failures) {
    // A plain file used as a parent directory and a directory used as a database fail for the
    // superuser too, which permission bits would not guarantee.
    const std::string file = dir_.file("plain-file");
    std::ofstream(file) << "x";
    const std::string dirAsDB = dir_.file("adir");
    std::filesystem::create_directories(dirAsDB);

    struct Case {
        std::string what;
        config::StorageConfig s;
        MigrationSet am;
        MigrationSet q;
        std::string err;
    };
    config::StorageConfig empty;
    // The quarantine name stays set, so the empty activity-monitor path alone has to produce the
    // error.
    config::StorageConfig noAMName = storageUnder("");
    noAMName.ActivityMonitorIndexName = "";
    // The expected error names the quarantine path: its directory is made before the
    // activity-monitor database is opened. The mkdir part names the plain file, the first
    // component that cannot be a directory.
    config::StorageConfig underFile = storageUnder(file + "/sub");
    config::StorageConfig amIsDir = storageUnder(dir_.path());
    amIsDir.ActivityMonitorIndexName = "adir";
    config::StorageConfig qIsDir = storageUnder(dir_.path());
    qIsDir.QuarantineIndexName = "adir";
    const MigrationSet badAM{"am", {{1, "0001_bad.sql", "CREATE TABLE (;"}}};
    // The set starts at version 2 with no file 1, so the failing statement is the first to run.
    const MigrationSet badQ{"quarantine", {{2, "0002_bad.sql", "INSERT INTO nowhere VALUES (1);"}}};

    const Case cases[] = {
        {"no paths", empty, kAM, kQuarantine, "init database failed: DataSource can't be empty"},
        {"no activity-monitor path", noAMName, kAM, kQuarantine, "init database failed: DataSource can't be empty"},
        {"root under a file", underFile, kAM, kQuarantine,
         "failed to create dir for db file " + file + "/sub/index/quarantine.db: mkdir " + file + ": not a directory"},
        {"activity-monitor file is a directory", amIsDir, kAM, kQuarantine,
         "error opening sql connection for '" + dirAsDB + "': unable to open database file"},
        {"activity-monitor migration", storageUnder(dir_.file("r1")), badAM, kQuarantine,
         "migrations for am failed: ERROR 0001_bad.sql: failed to run SQL migration: near \"(\": syntax error"},
        {"quarantine file is a directory", qIsDir, kAM, kQuarantine,
         "error opening sql connection for '" + dirAsDB + "': unable to open database file"},
        {"quarantine migration", storageUnder(dir_.file("r2")), kAM, badQ,
         "migration for quarantine failed: ERROR 0002_bad.sql: failed to run SQL migration: no such table: nowhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // a working pair first: a failed Init leaves no handles, not the old ones
        SV_ASSERT_OK(Init(storageUnder(dir_.file("ok")), kAM, kQuarantine));
        // The errors are compared whole, prefix included, since the prefix tells which database
        // and which stage failed.
        auto st = Init(c.s, c.am, c.q);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.err);
        // After a failed Init the accessors still return a usable object, and calls on it give the
        // closed error.
        auto r = QuarantineDB().Exec({}, "SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), ErrDBClosed()));
        EXPECT_TRUE(base::Is(AMDB().Exec({}, "SELECT 1").error(), ErrDBClosed()));
    }
    // the activity-monitor database was migrated before the quarantine migration failed
    auto am = DB::Open(dir_.file("r2") + "/am/activity.db");
    SV_ASSERT_OK(am);
    EXPECT_EQ(appliedVersions(*am, "am_goose_db_version"), (std::vector<int64_t>{0, 1}));
}

TEST_F(InitTest, ConnectionCounts) {
    struct Case {
        int64_t maxConns, maxIdle;
        int open, idle;
    };
    // An open limit of 0 or less becomes 1. An idle limit of 0 becomes 2, as {3, 0} shows, and the
    // idle count is then held to the open count: {0, 0} ends at 1 and 1, {2, 5} at 2 and 2.
    const Case cases[] = {{0, 0, 1, 1}, {-3, -1, 1, 1}, {3, 0, 3, 2}, {4, 1, 4, 1}, {2, 5, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxConns);
        auto s = storageUnder(dir_.path());
        s.MaxConnections = c.maxConns;
        s.MaxIdleConnections = c.maxIdle;
        SV_ASSERT_OK(Init(s, kAM, kQuarantine));
        for (DB* db : {&QuarantineDB(), &AMDB()}) {
            EXPECT_EQ(db->MaxOpenConns(), c.open);
            EXPECT_EQ(db->MaxIdleConns(), c.idle);
        }
    }
}

TEST_F(InitTest, CloseRefusesLaterWorkButLetsATransactionInFlightFinish) {
    SV_ASSERT_OK(Init(storageUnder(dir_.path()), kAM, kQuarantine));
    auto tx = QuarantineDB().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO eh VALUES ('in flight')"));

    // The transaction is still open on this same thread, so Close must return without waiting for
    // it; otherwise the test would hang here.
    Close();
    EXPECT_TRUE(IsClosed());
    for (DB* db : {&QuarantineDB(), &AMDB()}) {
        auto r = db->Exec({}, "SELECT 1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "sql: database is closed");
    }
    // The transaction keeps its own connection, so it can commit although the handle already
    // refuses new work.
    SV_ASSERT_OK(tx->Commit());
    EXPECT_EQ(log_.WithMessage("quarantine DB connection has been closed").size(), 1u);
    EXPECT_EQ(log_.WithMessage("activity monitor DB connection has been closed").size(), 1u);
    Close();  // once only
    EXPECT_EQ(log_.WithMessage("quarantine DB connection has been closed").size(), 1u);

    // Reading through a newly opened handle shows that the commit reached the file.
    auto q = DB::Open(QuarantineDBPath(storageUnder(dir_.path())));
    SV_ASSERT_OK(q);
    EXPECT_EQ(strings(*q, "SELECT email_id FROM eh"), (std::vector<std::string>{"in flight"}));
}

TEST_F(InitTest, PathsAreJoinedAndCleaned) {
    config::StorageConfig s;
    s.RootDir = "/var/q/";
    s.QuarantineIndexName = "/./idx//q.db";
    s.ActivityMonitorIndexName = "../am.db";
    // Doubled slashes and "." vanish and a leading slash does not make the name absolute. A ".."
    // is resolved as well, so the second name ends up beside the root.
    EXPECT_EQ(QuarantineDBPath(s), "/var/q/idx/q.db");
    EXPECT_EQ(AMDBPath(s), "/var/am.db");
    s.RootDir = "";
    EXPECT_EQ(QuarantineDBPath(s), "/idx/q.db");  // nothing to be relative to
    s.QuarantineIndexName = "idx/q.db";
    EXPECT_EQ(QuarantineDBPath(s), "idx/q.db");
    // An empty result is what Init reports as an empty DataSource.
    s.QuarantineIndexName = "";
    EXPECT_EQ(QuarantineDBPath(s), "");
}

TEST_F(InitTest, LogRowsAffectedOnlyAtExactlyDebug) {
    // This refers to the process-wide configuration, so the old text is saved and put back below.
    auto& level = config::Instance().Logger.Level;
    const std::string saved = level;
    const ExecResult two{2, 0};
    const ExecResult unknown;
    const base::Result<ExecResult> failed = base::Fail(base::Error("boom"));
    // The level is compared as exact text: "Debug" does not count. The capture itself logs at
    // debug level, so the silence comes from that comparison and not from the logger's filter.
    for (const std::string l : {"Debug", "info", ""}) {
        level = l;
        LogRowsAffected(&two, "so_stats", "delete");
    }
    EXPECT_FALSE(log_.Has("operation result"));
    level = "debug";
    // A null pointer and a failed result both log nothing, even at the right level.
    LogRowsAffected(nullptr, "so_stats", "delete");
    LogRowsAffected(failed, "so_stats", "delete");
    EXPECT_FALSE(log_.Has("operation result"));
    LogRowsAffected(&two, "so_stats", "delete");
    LogRowsAffected(base::Result<ExecResult>(unknown), "so_daily_accounts", "insert");
    // Restored before the ASSERT below, which would leave the test early and pass "debug" on to
    // later tests.
    level = saved;
    auto lines = log_.WithMessage("operation result");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\tDEBUG\t"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with(R"({"operation": "delete", "rowsAffected": 2, "tableName": "so_stats"})"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with(R"({"operation": "insert", "rowsAffected": -1, "tableName": "so_daily_accounts"})"))
        << lines[1];
}

// The migration files of the program itself.
TEST_F(InitTest, EmbeddedSetsBuildBothDatabases) {
    const auto s = storageUnder(dir_.path());
    SV_ASSERT_OK(Init(s)) << log_.Text();
    EXPECT_EQ(appliedVersions(QuarantineDB(), "goose_db_version"),
              (std::vector<int64_t>{0,  1,  9,  10, 20, 21, 22, 23, 24, 25, 26, 27,
                                    28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38}));
    EXPECT_EQ(appliedVersions(AMDB(), "am_goose_db_version"),
              (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(journalMode(QuarantineDB()), "wal");
    EXPECT_EQ(journalMode(AMDB()), "wal");
    // In LIKE an underscore matches any single character, so it is escaped to mean a real one. No
    // table or index whose name starts with "so_" may remain in the quarantine file.
    EXPECT_TRUE(strings(QuarantineDB(), "SELECT name FROM sqlite_master WHERE name LIKE 'so\\_%' ESCAPE '\\'").empty());
    for (const auto& name : strings(QuarantineDB(), "SELECT name FROM pragma_database_list")) EXPECT_NE(name, "amDB");

    SV_ASSERT_OK(Init(s)) << log_.Text();
    EXPECT_TRUE(log_.Has("skip attaching AM DB"));
    // The baseline row plus 22 files; the second start added none.
    EXPECT_EQ(appliedVersions(QuarantineDB(), "goose_db_version").size(), 23u);
}

}  // namespace
}  // namespace sv::db
