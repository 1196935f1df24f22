/*
 * Runs the migration runner on one temporary SQLite file, mostly with sets written in the tests.
 * Migrate reads the largest applied version from the set's version table, runs the files above it
 * in order and records each one. The tests then compare the version rows, the schema and the
 * captured log. A group of them covers quarantine files 9 and 10, which may be skipped when their
 * column already exists. The progress interval and the process log are shared by the whole
 * process, so tests that change them put them back.
 */
#include "db/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/db_testing.h"
#include "db/std_logger.h"
#include "testing/status.h"

namespace sv::db {
namespace {

// The row id is kept as well as the version, so a test can tell a row updated in place from one
// that was added.
struct VersionRow {
    int64_t id;
    int64_t version;
    int64_t applied;
    bool operator==(const VersionRow&) const = default;
};

// The test library prints mismatched rows through this operator. It finds it by the argument's
// type, so the operator must stay in the same namespace as VersionRow.
std::ostream& operator<<(std::ostream& os, const VersionRow& r) {
    return os << "(" << r.id << ", " << r.version << ", " << r.applied << ")";
}

// Ordering by id gives the order in which the rows were written. The time stamp is checked to be
// present but not returned, since its value changes with each run.
std::vector<VersionRow> versionRows(DB& db, const std::string& table = "goose_db_version") {
    std::vector<VersionRow> out;
    auto st = db.ForEach({}, "SELECT id, version_id, is_applied, tstamp FROM " + table + " ORDER BY id", {},
                         [&](const Row& r) {
                             out.push_back({r.Int64(0), r.Int64(1), r.Int64(2)});
                             EXPECT_FALSE(r.IsNull(3));  // stamped by the default
                             return r.Err();
                         });
    SV_EXPECT_OK(st);
    return out;
}

bool hasColumn(DB& db, const std::string& table, const std::string& column) {
    bool found = false;
    auto st = db.ForEach({}, "SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& r) {
        if (r.Text(0) == column) found = true;
        return r.Err();
    });
    SV_EXPECT_OK(st);
    return found;
}

// Filtering on the type keeps an index or trigger of the same name from counting as the table.
bool hasTable(DB& db, const std::string& table) {
    int64_t n = 0;
    SV_EXPECT_OK(db.Get({}, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}, n));
    return n == 1;
}

class MigrateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handle comes from Open as a result that may hold an error, so the member is optional
        // and filled by a move. If the open fails, the fatal assertion keeps the test body from
        // running on an empty handle. Members are destroyed in reverse order, so the database goes
        // before the directory that holds its file.
        auto d = DB::Open(dir_.file("m.db"));
        SV_ASSERT_OK(d);
        db_.emplace(std::move(*d));
    }
    DB& db() { return *db_; }

    testing::TempDir dir_;
    testing::LogCapture log_;
    std::optional<DB> db_;
};

// Files 9 and 10 both start by adding a column, so a database that already has it fails them at
// the first statement, before the index or table that follows is made. File 20 shows whether the
// run went on past them. The set is returned by value, so each test can drop or add files freely.
MigrationSet quarantineFixture() {
    return {"quarantine",
            {
                {1, "0001_init.sql",
                 "-- +goose Up\nCREATE TABLE eh (email_id TEXT PRIMARY KEY);\nCREATE TABLE al (account_name TEXT "
                 "PRIMARY KEY);\n"},
                {9, "0009_eh_add_reasons.sql",
                 "-- +goose Up\nALTER TABLE eh ADD COLUMN reasons TEXT NOT NULL DEFAULT 'not provided';\nCREATE INDEX "
                 "eh_reasons ON eh (reasons);\n"},
                {10, "0010_limit_releases.sql",
                 "-- +goose Up\nALTER TABLE al ADD COLUMN releases_limit INT NOT NULL DEFAULT 5;\nCREATE TABLE IF NOT "
                 "EXISTS releases_stats (account_name TEXT, release_time INT);\nCREATE INDEX IF NOT EXISTS rs_idx ON "
                 "releases_stats (account_name);\n"},
                {20, "0020_more.sql", "-- +goose Up\nCREATE TABLE later (a);\n"},
            }};
}

TEST_F(MigrateTest, FreshDatabaseGetsEveryFileWithItsVersionRow) {
    auto set = quarantineFixture();
    SV_ASSERT_OK(Migrate(db(), set)) << log_.Text();
    // The baseline takes id 1, and the ids then follow the files although the versions jump from 1
    // to 9 and from 10 to 20.
    EXPECT_EQ(versionRows(db()), (std::vector<VersionRow>{{1, 0, 1}, {2, 1, 1}, {3, 9, 1}, {4, 10, 1}, {5, 20, 1}}));
    EXPECT_TRUE(hasColumn(db(), "eh", "reasons"));
    EXPECT_TRUE(hasTable(db(), "later"));
    auto av = AppliedVersion(db(), "goose_db_version");
    SV_ASSERT_OK(av);
    EXPECT_EQ(*av, 20);
    // the runner's lines carry the run's fields
    auto lines = log_.WithMessage("goose: version 0");
    ASSERT_EQ(lines.size(), 1u) << log_.Text();
    EXPECT_NE(
        lines[0].find(R"({"operation": "migrations", "dirName": "quarantine", "statusTable": "goose_db_version"})"),
        std::string::npos)
        << lines[0];

    // a second run has nothing to do; a new file runs alone
    SV_ASSERT_OK(Migrate(db(), set));
    EXPECT_EQ(versionRows(db()).size(), 5u);
    set.files.push_back({21, "0021_next.sql", "CREATE TABLE next21 (a);"});  // no annotation: the whole file
    SV_ASSERT_OK(Migrate(db(), set));
    // The new row continues the ids: five rows before, so this one is 6.
    EXPECT_EQ(versionRows(db()).back(), (VersionRow{6, 21, 1}));
    EXPECT_TRUE(hasTable(db(), "next21"));
}

// A long file shows it is working; its temporary data (here the CTE's rows, in a large fill the sorts and
// temporary tables) goes to files, and the connection keeps it in memory again afterwards.
TEST_F(MigrateTest, ALongFileLogsItsProgressWithTemporaryDataOnDisk) {
    // The file below must outlast this interval for a line to appear. Its recursive query makes
    // three million rows and sorts them by an expression, so all of them are computed even though
    // one is kept.
    SetProgressIntervalForTest(std::chrono::milliseconds(20));
    const MigrationSet set{"quarantine",
                           {{1, "0001_slow.sql",
                             "CREATE TABLE seen AS SELECT temp_store FROM pragma_temp_store;\n"
                             "CREATE TABLE slow AS WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                             "WHERE i < 3000000) SELECT i FROM c ORDER BY -i LIMIT 1;\n"}}};
    const auto st = Migrate(db(), set);
    // Put back before the result is asserted, so that a failure cannot leave the short interval to
    // later tests.
    SetProgressIntervalForTest(std::chrono::seconds(5));
    SV_ASSERT_OK(st) << log_.Text();

    int64_t during = 0, after = 0;
    // The file's first statement copied the connection's setting into a table, the way to see
    // afterwards what was in force while the file ran.
    SV_ASSERT_OK(db().Get({}, "SELECT temp_store FROM seen", {}, during));
    SV_ASSERT_OK(db().Get({}, "SELECT temp_store FROM pragma_temp_store", {}, after));
    EXPECT_EQ(during, 1);  // FILE
    EXPECT_EQ(after, 2);   // MEMORY
    auto lines = log_.WithMessage("migrating");
    ASSERT_FALSE(lines.empty()) << log_.Text();
    EXPECT_NE(lines[0].find(R"("file": "0001_slow.sql", "version": 1, "elapsed": )"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("dirName": "quarantine")"), std::string::npos) << lines[0];
    // every line comes before the file's own
    const std::string text = log_.Text();
    EXPECT_LT(text.rfind("migrating"), text.find("OK   0001_slow.sql")) << text;
}

// The value of the line's integer field `key`; -1 when the line has none.
int64_t intField(const std::string& line, const std::string& key) {
    // The quotes and colon are part of the search, so "rows" does not match a longer key such as
    // "rowsAffected".
    const size_t at = line.find("\"" + key + "\": ");
    // The 4 covers two quotes, the colon and the space: for "of" the value starts 2 + 4 = 6
    // characters on. The conversion stops at the first character that is not a digit, such as the
    // closing brace.
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 4));
}

// A fill of one statement shows the rows it has read: they grow and, when each of its scans reads its source
// through once, reach the rows of what they read ("of", twice the table's for two scans of it); a scan nested in
// another reads its table once per outer row, so no "of" is given.
TEST_F(MigrateTest, AFillLogsTheRowsItHasRead) {
    constexpr int64_t kRows = 300000;
    const std::string seed =
        "CREATE TABLE src (i INTEGER PRIMARY KEY, v);\n"
        "INSERT INTO src WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
        std::to_string(kRows) + ") SELECT i, hex(i) FROM c;\nCREATE TABLE few (j);\n" +
        "INSERT INTO few VALUES (1), (2), (3);\n";
    struct Case {
        const char* name;
        const char* fill;
        int64_t of;  // -1: no "of"
    };
    // The first case reads src once, so "of" is 300000; the second reads it twice, giving 600000.
    // Both sort by a value that no index supplies, so the output waits for the whole scan. In the
    // third, CROSS JOIN makes SQLite keep src as the outer loop, and few is read again for each of
    // its rows.
    const Case cases[] = {
        {"sorted", "CREATE TABLE dst (i, v);\nINSERT INTO dst SELECT i, hex(randomblob(16)) FROM src ORDER BY v;\n",
         kRows},
        {"twice",
         "CREATE TABLE dst (i, v);\nINSERT INTO dst SELECT i, v FROM (SELECT i, v FROM src UNION ALL "
         "SELECT i + 1, v FROM src) ORDER BY hex(randomblob(16));\n",
         2 * kRows},
        {"nested",
         "CREATE TABLE dst (i, j);\nINSERT INTO dst SELECT src.i, few.j FROM src NOT INDEXED CROSS JOIN few "
         "NOT INDEXED WHERE few.j + src.i > 0;\n",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto d = DB::Open(dir.file("m.db"));
        SV_ASSERT_OK(d);
        // A capture of its own keeps each case's lines apart. While it lives the process log goes
        // to its file, and afterwards to standard output, so the fixture's capture gets nothing
        // from these runs.
        testing::LogCapture log;
        SetProgressIntervalForTest(std::chrono::milliseconds(2));
        // The source table is filled by a separate file, so its own progress lines can be told
        // from those of the fill by file name.
        const auto st =
            Migrate(*d, MigrationSet{"quarantine", {{1, "0001_seed.sql", seed}, {2, "0002_fill.sql", c.fill}}});
        SetProgressIntervalForTest(std::chrono::seconds(5));
        SV_ASSERT_OK(st) << log.Text();

        std::vector<std::pair<int64_t, int64_t>> seen;  // (rows, of or -1) of the fill's lines
        for (const std::string& line : log.WithMessage("migrating")) {
            const int64_t n = intField(line, "rows");
            // A line without a row count gives -1 and is left out, as are the lines of the seed
            // file.
            if (line.find("0002_fill.sql") != std::string::npos && n >= 0) seen.emplace_back(n, intField(line, "of"));
        }
        ASSERT_GE(seen.size(), 2u) << log.Text();
        // Equal neighbours are allowed: while the sort writes its output no more source rows are
        // read, yet lines keep coming.
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first) << i;
        // A first count below the table's size shows that the figure is live and not reported once
        // the scan is over.
        EXPECT_LT(seen.front().first, kRows) << "the first line after the scan";
        for (const auto& [n, of] : seen) EXPECT_EQ(of, c.of) << n;
        if (c.of > 0) {
            EXPECT_EQ(seen.back().first, c.of);  // the sort's output comes after the whole scan
        } else {
            EXPECT_GT(seen.back().first, kRows);  // three rows of few for each of src
        }
    }
}

TEST_F(MigrateTest, SetNameChoosesTheVersionTable) {
    MigrationSet am{"am", {{1, "0001_am.sql", "-- +goose Up\nCREATE TABLE so_x (a);"}}};
    SV_ASSERT_OK(Migrate(db(), am));
    EXPECT_EQ(versionRows(db(), "am_goose_db_version"), (std::vector<VersionRow>{{1, 0, 1}, {2, 1, 1}}));
    // Running the "am" set must not create the other set's version table, since both kinds can be
    // asked for separately.
    EXPECT_FALSE(hasTable(db(), "goose_db_version"));
    EXPECT_EQ(VersionTableName("am"), "am_goose_db_version");
    EXPECT_EQ(VersionTableName("quarantine"), "goose_db_version");
    // Any name other than "am" tried here falls back to the plain table name.
    EXPECT_EQ(VersionTableName("other"), "goose_db_version");
}

TEST_F(MigrateTest, AppliedVersionIsTheLargestAppliedRow) {
    MigrationSet set{"quarantine",
                     {{1, "0001_a.sql", "CREATE TABLE a (x);"},
                      {3, "0003_c.sql", "CREATE TABLE c (x);"},
                      {5, "0005_e.sql", "CREATE TABLE e (x);"}}};
    SV_ASSERT_OK(Migrate(db(), MigrationSet{"quarantine", {set.files[0]}}));
    // a row that is not applied does not count, whatever its version
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (4, 0)"));
    // The row for version 4 is higher but not applied, so the answer stays 1. Otherwise file 3
    // would count as done and the next run would leave it out.
    EXPECT_EQ(*AppliedVersion(db(), "goose_db_version"), 1);
    EXPECT_EQ(QuarantineVersion(db()), 1);
    SV_ASSERT_OK(Migrate(db(), set));
    EXPECT_TRUE(hasTable(db(), "c"));
    EXPECT_TRUE(hasTable(db(), "e"));
    EXPECT_EQ(QuarantineVersion(db()), 5);
    // files at or below the applied version never run, even when they were missing before
    MigrationSet gap = set;
    // It is added last in the list, but its version 2 is below the applied 5. The run succeeds
    // without mentioning it as an error.
    gap.files.push_back({2, "0002_b.sql", "CREATE TABLE b (x);"});
    SV_ASSERT_OK(Migrate(db(), gap));
    EXPECT_FALSE(hasTable(db(), "b"));
}

TEST_F(MigrateTest, FailingFileLeavesNoRowAndNoChange) {
    MigrationSet set{
        "quarantine",
        {{1, "0001_a.sql", "CREATE TABLE a (x);"},
         {2, "0002_broken.sql", "CREATE TABLE b (x);\nINSERT INTO b VALUES (1);\nINSERT INTO nowhere VALUES (1);"},
         {3, "0003_c.sql", "CREATE TABLE c (x);"}}};
    // Each file is one transaction together with its version row. File 1 is committed and stays.
    // The first two statements of file 2 succeed, but its third takes them back, and file 3 is not
    // tried.
    auto st = Migrate(db(), set);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("0002_broken.sql"), std::string::npos) << st.error().Text();
    EXPECT_TRUE(st.error().Text().ends_with(": no such table: nowhere")) << st.error().Text();
    EXPECT_EQ(versionRows(db()), (std::vector<VersionRow>{{1, 0, 1}, {2, 1, 1}}));
    EXPECT_TRUE(hasTable(db(), "a"));
    EXPECT_FALSE(hasTable(db(), "b"));
    EXPECT_FALSE(hasTable(db(), "c"));
}

TEST_F(MigrateTest, OnlyTheUpSectionRuns) {
    MigrationSet set{"am",
                     {{1, "0001_trig.sql",
                       "-- +goose Up\n"
                       "CREATE TABLE t (a);\n"
                       "CREATE TABLE log (a);\n"
                       "-- +goose StatementBegin\n"
                       "CREATE TRIGGER t_ins AFTER INSERT ON t BEGIN\n"
                       "    INSERT INTO log VALUES (new.a);\n"
                       "END;\n"
                       "-- +goose StatementEnd\n"
                       "INSERT INTO t VALUES ('x');\n"
                       "-- +goose Down\n"
                       "DROP TABLE t;\n"}}};
    // The trigger body contains semicolons, and the StatementBegin and StatementEnd marks keep it
    // together as one statement. The later insert fires the trigger, so the row in log shows it
    // was made whole and in order; table t surviving shows the Down part did not run.
    SV_ASSERT_OK(Migrate(db(), set));
    EXPECT_TRUE(hasTable(db(), "t"));
    std::string v;
    SV_ASSERT_OK(db().Get({}, "SELECT a FROM log", {}, v));
    EXPECT_EQ(v, "x");
}

TEST_F(MigrateTest, DuplicateVersionsAreRefused) {
    MigrationSet set{"am", {{1, "0001_a.sql", "CREATE TABLE a (x);"}, {1, "0001_b.sql", "CREATE TABLE b (x);"}}};
    // Both files are valid on their own, so the missing table a shows that the set is refused
    // before its first file runs.
    EXPECT_FALSE(Migrate(db(), set));
    EXPECT_FALSE(hasTable(db(), "a"));
}

TEST_F(MigrateTest, FileNineIsSkippedWhenItsColumnIsAlreadyThere) {
    SV_ASSERT_OK(db().Exec(
        {}, "CREATE TABLE eh (email_id TEXT PRIMARY KEY, reasons TEXT); CREATE TABLE al (account_name TEXT)"));
    auto set = quarantineFixture();
    set.files.erase(set.files.begin());  // the tables exist already
    SV_ASSERT_OK(Migrate(db(), set)) << log_.Text();
    // Version 9 is recorded as applied although its statements were rolled back. Without that row
    // the next start would fail on the same column again. Files 10 and 20 follow in the same call.
    EXPECT_EQ(versionRows(db()), (std::vector<VersionRow>{{1, 0, 1}, {2, 9, 1}, {3, 10, 1}, {4, 20, 1}}));
    auto warn = log_.WithMessage("skip 0009 migration");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("\tWARN\t"), std::string::npos);
    EXPECT_NE(warn[0].find("duplicate column name: reasons"), std::string::npos) << warn[0];
    // the file was rolled back as a whole: its index is not there
    int64_t idx = 0;
    SV_ASSERT_OK(db().Get({}, "SELECT count(*) FROM sqlite_master WHERE name = 'eh_reasons'", {}, idx));
    EXPECT_EQ(idx, 0);
    EXPECT_TRUE(hasColumn(db(), "al", "releases_limit"));
}

TEST_F(MigrateTest, FileNineFailingForAnotherReasonIsReturned) {
    SV_ASSERT_OK(db().Exec({}, "CREATE TABLE al (account_name TEXT)"));  // no eh at all
    auto set = quarantineFixture();
    set.files.erase(set.files.begin());
    // The skip depends on the error, not just on the version: a missing table is returned as it
    // is. With no row for 9, a later start tries the file again.
    auto st = Migrate(db(), set);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("0009_eh_add_reasons.sql"), std::string::npos);
    EXPECT_TRUE(st.error().Text().ends_with("no such table: eh")) << st.error().Text();
    EXPECT_FALSE(log_.Has("skip 0009 migration"));
    EXPECT_EQ(versionRows(db()), (std::vector<VersionRow>{{1, 0, 1}}));
}

TEST_F(MigrateTest, AFileOfTheActivityMonitorSetIsNeverSkipped) {
    SV_ASSERT_OK(db().Exec({}, "CREATE TABLE eh (email_id TEXT, reasons TEXT)"));
    // Version, file name and error are those of the skipped case; only the set differs, and that
    // is enough for the error to be returned.
    MigrationSet am{"am", {{9, "0009_eh_add_reasons.sql", "ALTER TABLE eh ADD COLUMN reasons TEXT;"}}};
    auto st = Migrate(db(), am);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().ends_with("duplicate column name: reasons")) << st.error().Text();
    EXPECT_EQ(versionRows(db(), "am_goose_db_version"), (std::vector<VersionRow>{{1, 0, 1}}));
}

TEST_F(MigrateTest, FileTenIsSkippedAndItsTableMade) {
    SV_ASSERT_OK(db().Exec(
        {}, "CREATE TABLE eh (email_id TEXT PRIMARY KEY); CREATE TABLE al (account_name TEXT, releases_limit INT)"));
    auto set = quarantineFixture();
    set.files.erase(set.files.begin());
    // File 10 stops at its ALTER, so its CREATE TABLE does not take effect. The skip therefore has
    // to make releases_stats itself, or later statements would find no such table.
    SV_ASSERT_OK(Migrate(db(), set)) << log_.Text();
    EXPECT_TRUE(log_.Has("skip 0010 migration"));
    EXPECT_EQ(versionRows(db()), (std::vector<VersionRow>{{1, 0, 1}, {2, 9, 1}, {3, 10, 1}, {4, 20, 1}}));
    ASSERT_TRUE(hasTable(db(), "releases_stats"));
    EXPECT_TRUE(hasColumn(db(), "releases_stats", "release_time"));
    // The insert leaves release_time out, so its value must come from a column default. The
    // fixture's own CREATE has no default, which shows that this table was made by the skip.
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO releases_stats (account_name) VALUES ('a')"));
    int64_t t = 0;
    SV_ASSERT_OK(db().Get({}, "SELECT release_time FROM releases_stats", {}, t));
    EXPECT_GT(t, 1700000000);  // the current Unix second
}

TEST_F(MigrateTest, BothSkipsInOneStartFailAtDepthTwoThenTheNextStartGoesOn) {
    SV_ASSERT_OK(db().Exec(
        {}, "CREATE TABLE eh (email_id TEXT, reasons TEXT); CREATE TABLE al (account_name TEXT, releases_limit INT)"));
    // an old row for version 9 that is not applied keeps its id
    SV_ASSERT_OK(Migrate(db(), MigrationSet{"quarantine", {}}));
    // The empty set above has already made the version table with its baseline row, so this row
    // gets id 2. The skip is expected to mark it applied in place and not to add a second row for
    // version 9.
    SV_ASSERT_OK(db().Exec({}, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (9, 0)"));
    auto set = quarantineFixture();
    set.files.erase(set.files.begin());
    // After a skip the run starts over one level deeper. Skipping 9 leads to depth 1 and skipping
    // 10 to depth 2, where it gives up before file 20.
    auto st = Migrate(db(), set);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "migration failed, reqursion deep is 2");
    EXPECT_EQ(versionRows(db()), (std::vector<VersionRow>{{1, 0, 1}, {2, 9, 1}, {3, 10, 1}}));
    EXPECT_FALSE(hasTable(db(), "later"));

    // Both skips were recorded before the error, so this run starts above version 10 and has just
    // file 20 left.
    SV_ASSERT_OK(Migrate(db(), set));
    EXPECT_TRUE(hasTable(db(), "later"));
    EXPECT_EQ(versionRows(db()).back(), (VersionRow{4, 20, 1}));
}

TEST_F(MigrateTest, QuarantineVersionOfANewDatabaseIsZeroWithAWarning) {
    // A failed query is logged and answered with 0, the same number a database at its baseline
    // has, so the caller needs no error path.
    EXPECT_EQ(QuarantineVersion(db()), 0);
    auto w = log_.WithMessage("failed to get version");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("no such table: goose_db_version"), std::string::npos) << w[0];
    // an empty table (maximum NULL) is the same
    SV_ASSERT_OK(db().Exec(
        {},
        "CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY, version_id INT, is_applied INT, tstamp TIMESTAMP)"));
    EXPECT_EQ(QuarantineVersion(db()), 0);
    // The capture spans the whole test, so the second warning brings the count to two.
    EXPECT_EQ(log_.WithMessage("failed to get version").size(), 2u);
}

TEST(MigrationFiles, VersionsFromNames) {
    // Leading zeros are dropped and the number is read as decimal; as octal, 0009 would not be
    // valid.
    EXPECT_EQ(*VersionFromFileName("0009_eh_add_reasons.sql"), 9);
    EXPECT_EQ(*VersionFromFileName("0028_imcoming_filtration_value.sql"), 28);
    EXPECT_EQ(*VersionFromFileName("12_a_b.sql"), 12);
    // The refused names have no number before an underscore, nothing at all before it, or a letter
    // among the digits.
    EXPECT_FALSE(VersionFromFileName("init.sql"));
    EXPECT_FALSE(VersionFromFileName("_x.sql"));
    EXPECT_FALSE(VersionFromFileName("00a1_x.sql"));
}

// Binary mode keeps the bytes as they are on disk, which the exact comparison with the embedded
// copies needs.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(MigrationFiles, TheBinaryEmbedsExactlyTheSourceFiles) {
    for (const std::string set : {"quarantine", "am"}) {
        SCOPED_TRACE(set);
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(SV_MIGRATIONS_DIR) / set)) {
            if (e.path().extension() == ".sql") files.push_back(e.path());
        }
        // Directory iteration has no fixed order. Sorting by path puts the zero-padded names in
        // version order, so both lists can be compared position by position.
        std::sort(files.begin(), files.end());
        const MigrationSet& embedded = EmbeddedMigrations(set);
        EXPECT_EQ(embedded.name, set);
        ASSERT_EQ(embedded.files.size(), files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(embedded.files[i].name, files[i].filename().string());
            // The comparison is made inside EXPECT_TRUE so that a mismatch prints the file's name
            // and not two whole SQL texts.
            EXPECT_TRUE(embedded.files[i].sql == readFile(files[i])) << files[i] << " differs from its embedded copy";
            EXPECT_EQ(embedded.files[i].version, *VersionFromFileName(files[i].filename().string()));
        }
    }
    // An unknown set name gives an empty set and not an error.
    EXPECT_TRUE(EmbeddedMigrations("none").files.empty());
}

TEST(StdLoggerTest, PrintJoinsOperandsAsAPlainPrint) {
    testing::LogCapture capture;
    StdLogger l(log::Instance().With({log::String("component", "x")}));
    // A space goes between two operands only when neither is text, so "version " has to bring its
    // own.
    l.Print("goose: ", "version ", 3);
    // Joined by the same rule as Print: 1 and 2 get a space, "a" gets none on either side, and 3
    // and 4 get one.
    l.Println(1, 2, "a", 3, 4);
    l.Printf("OK   {} ({})", "0001_init.sql", "1ms");
    auto lines = capture.Lines();
    // Three calls give three lines, so Println adds no empty line of its own.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(capture.Has("goose: version 3"));
    EXPECT_TRUE(capture.Has("1 2a3 4"));
    EXPECT_TRUE(capture.Has("OK   0001_init.sql (1ms)"));
    EXPECT_NE(lines[0].find("\tINFO\t"), std::string::npos);
    EXPECT_NE(lines[0].find(R"({"component": "x"})"), std::string::npos);
}

}  // namespace
}  // namespace sv::db
