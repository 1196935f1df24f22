// Both migration sets against real files: a fresh pair, old installations upgraded, and the final shape of every
// table compared with the expected schema.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/sql.h"
#include "log/log.h"
#include "migrations/expected_schema.h"
#include "migrations/migrations_testing.h"
#include "testing/rows.h"
#include "testing/status.h"

namespace sv::migrations_test {
namespace {

namespace fs = std::filesystem;

// One background context serves the statements the tests run. The function-local static is built
// on first use and lives until the process ends, so the returned reference stays valid in any
// test.
const base::Context& Ctx() {
    static const base::Context ctx = base::Context::Background();
    return ctx;
}

using sv::testing::Rows;

// Runs a statement for its effect. The SQL text is streamed into the failure message, so a broken
// setup statement can be recognised among the many that one test runs.
void Exec(db::DB& d, std::string_view sql) {
    auto r = d.Exec(Ctx(), sql);
    SV_ASSERT_OK(r) << sql;
}

// The separator goes in front of each element but the first, so {"id", "day"} with "," gives
// "id,day" and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += sep;
        out += v[i];
    }
    return out;
}

// Folds runs of whitespace into one space, so that SQL stored with line breaks and indentation can
// be compared with a one-line text. "CREATE INDEX a\n   ON b " becomes "CREATE INDEX a ON b".
// Whitespace inside quoted literals is folded as well.
std::string Squeeze(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = true;
            continue;
        }
        // The space is written when the next visible character arrives, not when it is read. That
        // drops trailing whitespace, which has no following character, and the check for empty
        // output drops leading whitespace.
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Reduces an index to one comparable line. Its name counts only for origin "c", an index made by
// CREATE INDEX, because SQLite makes up the names of those behind UNIQUE and PRIMARY KEY. A plain
// index a_idx on column x gives "c|a_idx|0|x|", and a UNIQUE (id, day) constraint gives
// "u||1|id,day|".
std::string IndexKey(const Index& i) {
    return i.origin + "|" + (i.origin == "c" ? i.name : "") + "|" + (i.unique ? "1" : "0") + "|" + Join(i.cols, ",") +
           "|" + i.where;
}

// The database holds exactly `want` (besides its version table): columns in order with their declared types,
// NOT NULL, defaults and keys; every index with its columns (and, for a created one, its SQL); foreign keys.
void ExpectSchema(db::DB& d, const std::vector<Table>& want, const std::string& versionTable,
                  const std::vector<std::string>& viewsAndTriggers = {}) {
    // The expected names are sorted here because the query below returns them ordered by name.
    // Tables may therefore be listed in any order in the expected schema.
    std::vector<std::string> wantNames;
    for (const auto& t : want) wantNames.push_back(t.name);
    std::sort(wantNames.begin(), wantNames.end());
    // An underscore matches any character in LIKE, so it is escaped to leave out just SQLite's own
    // tables with the sqlite_ prefix. The version table is excluded by its exact name, since the
    // two databases use different ones.
    EXPECT_EQ(Rows(d,
                   "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                   "AND name != ? ORDER BY name",
                   {versionTable}),
              wantNames);
    // These rows are ordered by name alone, so views stand between triggers. A caller's list must
    // follow that order, with entries in the form "type|name". The default empty list demands that
    // there are no views or triggers.
    EXPECT_EQ(Rows(d, "SELECT type, name FROM sqlite_master WHERE type IN ('view', 'trigger') ORDER BY name"),
              viewsAndTriggers);

    for (const auto& t : want) {
        // The trace adds the table's name to each failure inside the loop, as the compared lines
        // do not carry it.
        SCOPED_TRACE("table " + t.name);
        std::vector<std::string> wantCols;
        for (const auto& c : t.cols) {
            // Builds the text that Rows gives for the same column: fields joined by '|' and SQL
            // NULL written as NULL. A column without a default therefore shows NULL. The last
            // field is the column's place in the primary key counted from 1, or 0 outside the key.
            wantCols.push_back(c.name + "|" + c.type + "|" + (c.notNull ? "1" : "0") + "|" + c.dflt.value_or("NULL") +
                               "|" + std::to_string(c.pk));
        }
        EXPECT_EQ(
            Rows(d, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {t.name}),
            wantCols);

        // Indexes are compared as sorted lists of keys, so neither the order of the expected list
        // nor the order in which the migrations create them matters. Duplicates still count,
        // because both lists keep them.
        std::vector<std::string> wantIdx;
        for (const auto& i : t.indexes) wantIdx.push_back(IndexKey(i));
        std::sort(wantIdx.begin(), wantIdx.end());
        std::vector<std::string> gotIdx;
        for (const auto& line :
             Rows(d, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", {t.name})) {
            // Splits a row back into name, unique, origin and partial. A '|' inside an index name
            // would give more than four parts, which the assertion below catches before the fields
            // are used.
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string part; std::getline(ss, part, '|');) f.push_back(part);
            ASSERT_EQ(f.size(), 4u) << line;
            // The fields are taken out of row order: origin is f[2] and unique is f[1]. The
            // columns are read by seqno, so the key order within the index is checked too, and (a,
            // b) does not pass for (b, a).
            Index got{f[0], f[2], f[1] == "1", Rows(d, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {f[0]})};
            for (const auto& i : t.indexes) {
                if (i.name == got.name && got.origin == "c") got.where = i.where;
            }
            EXPECT_EQ(f[3], got.where.empty() ? "0" : "1") << "partial index " << f[0];
            gotIdx.push_back(IndexKey(got));
            if (got.origin == "c") {
                // SQLite keeps no SQL text for the indexes behind constraints, so the text is
                // checked for created ones alone. The expected form is "CREATE INDEX name ON table
                // (a, b)", with " WHERE ..." for a partial index. A created index that is UNIQUE
                // or has a DESC column would not match it.
                auto sql = Rows(d, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {got.name});
                ASSERT_EQ(sql.size(), 1u) << got.name;
                EXPECT_EQ(Squeeze(sql[0]), "CREATE INDEX " + got.name + " ON " + t.name + " (" + Join(got.cols, ", ") +
                                               ")" + (got.where.empty() ? "" : " WHERE " + got.where));
            }
        }
        std::sort(gotIdx.begin(), gotIdx.end());
        EXPECT_EQ(gotIdx, wantIdx);

        EXPECT_EQ(Rows(d,
                       "SELECT \"from\" || '->' || \"table\" || '.' || \"to\" || ' ON DELETE ' || on_delete "
                       "FROM pragma_foreign_key_list(?) ORDER BY id, seq",
                       {t.name}),
                  t.foreignKeys);
    }
}

// Turns version numbers into "version_id|is_applied" rows with the applied flag set, so {0, 1}
// gives "0|1" and "1|1".
std::vector<std::string> VersionRows(std::vector<int> versions) {
    std::vector<std::string> out;
    for (int v : versions) out.push_back(std::to_string(v) + "|1");
    return out;
}

// Apart from 0, these are the version numbers of the embedded files, gaps included. The rows are
// read in id order, so the order in which versions were recorded is checked as well. A new
// migration file must be added here and to the list of file names below.
const std::vector<std::string> kQuarantineVersions =
    VersionRows({0, 1, 9, 10, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38});
const std::vector<std::string> kAMVersions = VersionRows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
// The seeded rows in the order of their rowids. Tests compare against this list after a fresh
// start, a second start and an upgrade, so a migration that seeded a row twice or in another order
// would show.
const std::vector<std::string> kDefaultSettings = {"limit_bytes|104857600", "releases_limit|5",
                                                   "incoming_filtration_enabled|1"};

// Gives each test its own directory, log file and storage settings. The databases are reached
// through the global db functions, so a test that calls db::Close and starts again fetches its
// references anew instead of keeping those from before the close.
class MigrationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why the template is a modifiable string
        // and not a literal. Afterwards the same string holds the path of the created directory.
        std::string tmpl = (fs::temp_directory_path() / "sv-migrations-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        logPath_ = dir_ + "/test.log";
        // The log goes to a file inside the test's directory before any database is opened,
        // because several tests prove what a start did by reading its messages through LogLines.
        log::InitLogger("info", false, {logPath_});
        storage_.RootDir = dir_ + "/root";
        storage_.QuarantineIndexName = "quarantine.db";
        storage_.ActivityMonitorIndexName = "am.db";
    }

    // The order matters: the databases are closed and the logger is taken off its file before the
    // directory that holds them is deleted. The error_code form of remove_all keeps a failed
    // removal from throwing out of TearDown.
    void TearDown() override {
        db::Close();
        log::InitLogger("info", false, {});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Runs both embedded sets to their ends. Called again after db::Close it acts as a restart on
    // the same files, because storage_ does not change within a test.
    void InitAll() {
        auto st = db::Init(storage_);
        SV_ASSERT_OK(st);
    }

    // Builds an old installation: the activity-monitor set runs in full while the quarantine set
    // stops at the given version. The version is then read back, so a wrong cut-off is reported
    // here and not as a puzzling failure in the upgrade.
    void InitUpto(int64_t quarantineVersion) {
        auto st = db::Init(storage_, db::EmbeddedMigrations("am"), Upto("quarantine", quarantineVersion));
        SV_ASSERT_OK(st);
        ASSERT_EQ(db::QuarantineVersion(db::QuarantineDB()), quarantineVersion);
    }

    std::vector<std::string> LogLines(std::string_view needle) {
        // Log lines may still be held by the logger, so they are flushed before the file is read.
        // The file covers the whole test, and counts therefore add up over restarts; a test that
        // wants one start's share must compare with an earlier count.
        log::Instance().Sync();
        std::ifstream in(logPath_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    // Shared by the fresh start and the upgrades, so that every path is held to the same schema
    // and the same version rows. A database must be open when it is called.
    void ExpectFinalShape() {
        auto& q = db::QuarantineDB();
        auto& am = db::AMDB();
        {
            SCOPED_TRACE("quarantine database");
            ExpectSchema(q, QuarantineTables(), "goose_db_version", QuarantineViewsAndTriggers());
        }
        {
            SCOPED_TRACE("activity-monitor database");
            // The list is in name order, which puts the view so_stats_change between triggers and
            // before so_stats_change_apply.
            ExpectSchema(am, AMTables(), "am_goose_db_version",
                         {"trigger|so_stats_buckets_delete", "trigger|so_stats_buckets_insert",
                          "trigger|so_stats_buckets_update", "view|so_stats_change", "trigger|so_stats_change_apply",
                          "trigger|so_stats_replace_insert", "trigger|so_stats_replace_update",
                          "trigger|so_stats_trigger_guard_clear", "trigger|so_stats_trigger_guard_set"});
        }
        // There is no filter on type, so a leftover so_ index, view or trigger in the quarantine
        // database fails here just as a table does. The underscore is escaped so that it matches
        // itself.
        EXPECT_EQ(Rows(q, "SELECT name FROM sqlite_master WHERE name LIKE 'so\\_%' ESCAPE '\\'"),
                  std::vector<std::string>{});
        // Comparing the full history, and not just the highest version, catches a file that was
        // left out, recorded twice or recorded out of order.
        EXPECT_EQ(Rows(q, "SELECT version_id, is_applied FROM goose_db_version ORDER BY id"), kQuarantineVersions);
        EXPECT_EQ(Rows(am, "SELECT version_id, is_applied FROM am_goose_db_version ORDER BY id"), kAMVersions);
    }

    std::string dir_;
    std::string logPath_;
    // Kept for the whole test so that each later start opens the same two files under the test's
    // directory.
    config::StorageConfig storage_;
};

// Needs no database and no fixture, since it reads just the embedded file lists. A renamed,
// missing or reordered file fails here with its name, apart from any effect on a schema.
TEST(EmbeddedMigrationsTest, FileNamesAndVersions) {
    auto names = [](std::string_view set) {
        std::vector<std::string> out;
        for (const auto& f : db::EmbeddedMigrations(set).files) {
            out.push_back(std::to_string(f.version) + " " + f.name);
            // rfind with position 0 can match only at the start, so this is a "starts with" test.
            // The Up marker has to be the very first line, and the next check keeps rollback
            // sections out of the embedded text.
            EXPECT_EQ(f.sql.rfind("-- +goose Up\n", 0), 0u) << f.name;
            EXPECT_EQ(f.sql.find("+goose Down"), std::string::npos) << f.name;
        }
        return out;
    };
    EXPECT_EQ(names("am"),
              (std::vector<std::string>{
                  "1 0001_am_tables.sql", "2 0002_daily_aggregation.sql", "3 0003_hourly_aggregation.sql",
                  "4 0004_so_sync.sql", "5 0005_so_stats_so_id_ts_cover_idx.sql", "6 0006_so_stats_buckets.sql",
                  "7 0007_so_stats_buckets_one_table.sql", "8 0008_so_stats_buckets_every_writer.sql",
                  "9 0009_stat_tables_cover_idx.sql", "10 0010_so_stats_buckets_insert_fast_path.sql",
                  "11 0011_so_stats_recount_join_order.sql", "12 0012_so_stats_buckets_by_hour.sql"}));
    EXPECT_EQ(names("quarantine"), (std::vector<std::string>{
                                       "1 0001_init.sql",
                                       "9 0009_eh_add_reasons.sql",
                                       "10 0010_limit_releases.sql",
                                       "20 0020_am_tables_for_consistency.sql",
                                       "21 0021_migrate_am_data.sql",
                                       "22 0022_migrate_default_settings.sql",
                                       "23 0023_added_smtp_data.sql",
                                       "24 0024_added_ip_and_hostname.sql",
                                       "25 0025_script_header_table.sql",
                                       "26 0026_incoming_filtration_tables.sql",
                                       "27 0027_incoming_filtration_stat_table.sql",
                                       "28 0028_imcoming_filtration_value.sql",
                                       "29 0029_incoming_filtration_enabled_by_default.sql",
                                       "30 0030_email_counts.sql",
                                       "31 0031_incoming_statistics_created_at_idx.sql",
                                       "32 0032_eh_subject_idx.sql",
                                       "33 0033_email_counts_ea_by_id.sql",
                                       "34 0034_email_keys.sql",
                                       "35 0035_incoming_statistics_daily.sql",
                                       "36 0036_eh_drop_id_idx.sql",
                                       "37 0037_email_keys_sender_recipient.sql",
                                       "38 0038_email_rows_replaced.sql",
                                   }));
}

TEST_F(MigrationsTest, FreshPairEndsInTheFinalShape) {
    InitAll();
    ExpectFinalShape();
    auto& q = db::QuarantineDB();
    auto& am = db::AMDB();
    // Ordering by rowid shows the rows in the order they were inserted, which is the order of
    // kDefaultSettings.
    EXPECT_EQ(Rows(q, "SELECT setting, int_value FROM account_default_settings ORDER BY rowid"), kDefaultSettings);
    // DISTINCT folds the rows into their storage classes. The single result "integer" proves that
    // no default timestamp was stored as text.
    EXPECT_EQ(Rows(q, "SELECT DISTINCT typeof(timestamp) FROM account_default_settings"),
              std::vector<std::string>{"integer"});
    // The migrations themselves insert this one row. The upgrade test for old activity-monitor
    // tables relies on its presence, because it wins over an old settings row with the same id.
    EXPECT_EQ(Rows(am,
                   "SELECT id, account_limit, domain_limit, sender_email_limit, script_limit, limit_mode, "
                   "typeof(updated) FROM so_server_settings"),
              std::vector<std::string>{"0|0|0|0|0|1|integer"});

    // A second start finds nothing to do and does not attach.
    db::Close();
    InitAll();
    // The log covers both starts, so a count of 1 means that just one of them skipped the attach.
    // The fresh start needs the second database attached, and the restart does not.
    EXPECT_EQ(LogLines("skip attaching AM DB").size(), 1u);
    ExpectFinalShape();
    EXPECT_EQ(Rows(db::QuarantineDB(), "SELECT setting, int_value FROM account_default_settings ORDER BY rowid"),
              kDefaultSettings);
}

// Every object's text after all migrations stands in tests/migrations/schema.sql, so a trigger's current text is read
// in one file and a change of it shows in review. SV_UPDATE_SCHEMA=1 writes the file anew.
TEST_F(MigrationsTest, FinalSchemaIsTheGoldenFile) {
    // Both sets run in full first, so the dump shows the end state and not the text of any single
    // migration.
    InitAll();
    std::string dump;
    for (auto [name, d] : {std::pair<std::string_view, db::DB*>{"quarantine", &db::QuarantineDB()},
                           std::pair<std::string_view, db::DB*>{"am", &db::AMDB()}}) {
        std::vector<std::string> objects;
        // Rows without SQL text are the automatic indexes, which have nothing to print. Sorting by
        // kind and then by name makes the dump independent of creation order, so it changes only
        // when an object's text, name or presence does.
        auto st = d->ForEach(Ctx(),
                             "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                             "ORDER BY CASE type WHEN 'table' THEN 0 WHEN 'index' THEN 1 WHEN 'view' THEN 2 ELSE 3 "
                             "END, name",
                             {}, [&](const db::Row& row) -> base::Status {
                                 // The heading names the database as well as the object, as in "--
                                 // quarantine table eh", because both databases share one file.
                                 objects.push_back("-- " + std::string(name) + " " + row.Text(0) + " " + row.Text(1) +
                                                   "\n" + row.Text(2) + ";\n");
                                 return base::Ok();
                             });
        SV_ASSERT_OK(st);
        for (const auto& o : objects) dump += o + "\n";
    }
    const std::string path = std::string(SV_SOURCE_DIR) + "/tests/migrations/schema.sql";
    // Only the exact value 1 writes the file. The comparison below still runs afterwards, against
    // what was just written. The stream is a temporary that closes at the end of its statement, so
    // the read that follows sees the full text. Binary mode keeps line ends unchanged.
    if (const char* u = getenv("SV_UPDATE_SCHEMA"); u != nullptr && std::string_view(u) == "1") {
        std::ofstream(path, std::ios::binary) << dump;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing: run this test with SV_UPDATE_SCHEMA=1";
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(golden.str(), dump) << "the schema after the migrations changed: run this test with SV_UPDATE_SCHEMA=1 "
                                     "and review the difference of "
                                  << path;
}

TEST_F(MigrationsTest, DefaultsAndConstraintsBehave) {
    InitAll();
    auto& q = db::QuarantineDB();
    auto& am = db::AMDB();

    // One statement with its expected outcome. onAM chooses the database that runs it.
    struct Case {
        bool onAM;
        std::string sql;
        std::string err;  // part of the expected error; empty: succeeds
    };
    // The cases run in order on one pair of databases and build on each other: 'd1' must be stored
    // before 'd2' can collide on the domain name. Later checks read the rows d1, s1 and p1. A
    // refused multi-row INSERT leaves nothing behind, so so_rate_limited and so_sync are still
    // empty after their cases.
    const std::vector<Case> cases = {
        {false, "INSERT INTO eh (email_id, received_date, size_bytes, direction) VALUES ('e3', 1, 1, 3)",
         "CHECK constraint failed"},
        {false, "INSERT INTO eh (email_id, received_date, size_bytes, direction) VALUES ('e-1', 1, 1, -1)",
         "CHECK constraint failed"},
        {false, "INSERT INTO eh (email_id, received_date, size_bytes, direction) VALUES ('e2', 1, 1, 2)", ""},
        {false, "INSERT INTO eh (email_id, received_date) VALUES ('e0', 1)",
         "NOT NULL constraint failed: eh.size_bytes"},
        {false, "INSERT INTO account_default_settings (setting, int_value) VALUES ('ttl', 1)",
         "CHECK constraint failed"},
        {false, "INSERT INTO account_default_settings (setting, int_value) VALUES ('limit_bytes', 1)",
         "UNIQUE constraint failed: account_default_settings.setting"},
        {false, "INSERT INTO al (account_name, used_bytes_out) VALUES ('nolimit', 0)",
         "NOT NULL constraint failed: al.limit_bytes"},
        {true, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('email', 'a@b', 1)",
         "CHECK constraint failed"},
        {true, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('Account', 'u', 1)",
         "CHECK constraint failed"},
        {true, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('script', 's', 3)",
         "CHECK constraint failed"},
        {true, "INSERT INTO so_white_black_list (so_type, so_name) VALUES ('domain', 'd')",
         "NOT NULL constraint failed: so_white_black_list.list_type"},
        {true, "INSERT INTO so_domains (id, account_id, domain_name) VALUES ('d1', 'a1', 'x.com')", ""},
        {true, "INSERT INTO so_domains (id, account_id, domain_name) VALUES ('d2', 'a2', 'x.com')",
         "UNIQUE constraint failed: so_domains.domain_name"},
        {true, "INSERT INTO so_sender_emails (id, account_id, sender_email) VALUES ('s1', 'a1', 'a@x.com')", ""},
        {true, "INSERT INTO so_sender_emails (id, account_id, sender_email) VALUES ('s2', 'a2', 'a@x.com')",
         "UNIQUE constraint failed: so_sender_emails.sender_email"},
        {true, "INSERT INTO so_scripts (id, account_id, script_name) VALUES ('p1', 'a1', 'mail.php')", ""},
        {true, "INSERT INTO so_scripts (id, account_id, script_name) VALUES ('p2', 'a2', 'mail.php')", ""},
        {true, "INSERT INTO so_scripts (id, account_id, script_name) VALUES ('p3', 'a1', 'mail.php')",
         "UNIQUE constraint failed: so_scripts.script_name, so_scripts.account_id"},
        {true, "INSERT INTO so_rate_limited (so_id) VALUES ('s1'), ('s1')",
         "UNIQUE constraint failed: so_rate_limited.so_id"},
        {true, "INSERT INTO so_accounts_stat_daily (id, day) VALUES ('a1', '2024-05-01'), ('a1', '2024-05-01')",
         "UNIQUE constraint failed: so_accounts_stat_daily.id, so_accounts_stat_daily.day"},
        {true,
         "INSERT INTO so_scripts_stat_hourly (id, datetime) VALUES ('p1', '2024-05-01 10:00:00'), "
         "('p1', '2024-05-01 11:00:00')",
         ""},
        {true, "INSERT INTO so_sync (action_name) VALUES ('repair'), ('repair')",
         "UNIQUE constraint failed: so_sync.action_name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Each statement runs by itself, so a refused one does not undo the rows of the cases
        // before it.
        auto r = (c.onAM ? am : q).Exec(Ctx(), c.sql);
        if (c.err.empty()) {
            SV_EXPECT_OK(r);
        } else {
            ASSERT_FALSE(r.has_value());
            // A part of the message is enough, so any text around SQLite's own wording does not
            // matter. For UNIQUE and NOT NULL cases that part names the column, which proves that
            // the intended constraint refused the row.
            EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
        }
    }

    // Defaults, and the affinity of the declared types.
    Exec(q, "INSERT INTO eh (email_id, received_date, size_bytes) VALUES ('d', 1, 1)");
    // Rows writes SQL NULL as NULL, so the empty fields between the bars show that the four smtp
    // and remote columns default to empty strings. A new row gets direction 0, whereas rows
    // carried over by an upgrade get 1.
    EXPECT_EQ(Rows(q,
                   "SELECT reasons, smtp_auth, smtp_helo, remote_client_ip, remote_client_hostname, direction "
                   "FROM eh WHERE email_id = 'd'"),
              std::vector<std::string>{"not provided|||||0"});
    Exec(q, "INSERT INTO al (account_name, limit_bytes) VALUES ('u', 10)");
    // used_bytes_out has no default and stays NULL, while used_bytes_in starts at 0.
    EXPECT_EQ(Rows(q,
                   "SELECT used_bytes_out, releases_limit, used_bytes_in, incoming_filtration_enabled FROM al "
                   "WHERE account_name = 'u'"),
              std::vector<std::string>{"NULL|5|0|-1"});
    Exec(q, "INSERT INTO releases_stats (account_name) VALUES ('u')");
    EXPECT_EQ(Rows(q, "SELECT typeof(release_time) FROM releases_stats"), std::vector<std::string>{"integer"});
    Exec(q, "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ('u', 'x', 1, 2)");
    // Leaving out id gives NULL, so that column does not number its rows. The GLOB pins created_at
    // to the text form "2026-12-01 10:00:00", the form that the daily sums test uses for the rows
    // it expects to be summed.
    EXPECT_EQ(Rows(q,
                   "SELECT id IS NULL, typeof(created_at), created_at GLOB "
                   "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "
                   "FROM incoming_statistics"),
              std::vector<std::string>{"1|text|1"});

    Exec(am, "INSERT INTO so_accounts (id, account_name) VALUES ('a1', 'u1')");
    // Here and in the next three checks -1 is the default limit for accounts, domains, sender
    // emails and scripts alike.
    EXPECT_EQ(Rows(am, "SELECT limits FROM so_accounts WHERE id = 'a1'"), std::vector<std::string>{"-1"});
    EXPECT_EQ(Rows(am, "SELECT limits FROM so_domains WHERE id = 'd1'"), std::vector<std::string>{"-1"});
    EXPECT_EQ(Rows(am, "SELECT limits FROM so_sender_emails WHERE id = 's1'"), std::vector<std::string>{"-1"});
    EXPECT_EQ(Rows(am, "SELECT limits FROM so_scripts WHERE id = 'p1'"), std::vector<std::string>{"-1"});
    Exec(am, "INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('sender_email', 'a@x.com', 1)");
    // The id is 1 because every earlier insert into this table was refused. The accepted type is
    // 'sender_email'; the case list above shows 'email' being turned down.
    EXPECT_EQ(Rows(am, "SELECT id, expiration_date, typeof(expiration_date) FROM so_white_black_list"),
              std::vector<std::string>{"1|1893456000|integer"});
    Exec(am, "INSERT INTO so_stats (so_id) VALUES ('s1')");
    EXPECT_EQ(Rows(am, "SELECT id, typeof(timestamp), ham_count, spam_count FROM so_stats"),
              std::vector<std::string>{"1|integer|0|0"});
    Exec(am, "INSERT INTO so_rate_limited (so_id) VALUES ('s9')");
    EXPECT_EQ(Rows(am, "SELECT typeof(timestamp) FROM so_rate_limited"), std::vector<std::string>{"integer"});
    Exec(am, "INSERT INTO so_sync (action_name) VALUES ('once')");
    EXPECT_EQ(Rows(am, "SELECT id IS NULL, typeof(timestamp) FROM so_sync"), std::vector<std::string>{"1|integer"});
    // The case list stored two rows for p1, at 10:00 and 11:00, so the query takes the first one.
    // The datetime stays text, and the four counters start at 0.
    EXPECT_EQ(Rows(am,
                   "SELECT typeof(datetime), ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, "
                   "spam_count_by_recipients FROM so_scripts_stat_hourly ORDER BY datetime LIMIT 1"),
              std::vector<std::string>{"text|0|0|0|0"});
}

// Covers an installation whose activity-monitor step is done but whose eh table still holds the
// script columns and whose al table still has a single used_bytes column. One row of each
// interesting kind is stored, and the rest of the migrations then run over them.
TEST_F(MigrationsTest, UpgradeFromVersion21ConvertsData) {
    InitUpto(21);
    auto& old = db::QuarantineDB();
    Exec(old,
         "INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, script_header, script_domain, "
         "script_path) VALUES ('m-script', 1700000000, 'hello', 120, 'spam,bulk', "
         "'X-PHP-Originating-Script: 1000:mail.php', 'example.com', '/home/u1/mail.php')");
    Exec(old, "INSERT INTO eh (email_id, received_date, size_bytes) VALUES ('m-plain', 1700000100, 80)");
    // Three kinds of account: u1 holds the old built-in value in both limit columns, u2 holds the
    // same two numbers in other columns or not at all, and u3 has limits of its own and no
    // used_bytes value.
    Exec(old,
         "INSERT INTO al (account_name, limit_bytes, used_bytes, releases_limit) VALUES "
         "('u1', 104857600, 200, 5), ('u2', 5, 80, 104857600), ('u3', 1000, NULL, 7)");
    Exec(old, "INSERT INTO ast (account_name, state) VALUES ('u1', 'active'), ('u2', 'blocked')");
    Exec(old, "INSERT INTO releases_stats (account_name, release_time) VALUES ('u1', 1700000000)");
    db::Close();

    InitAll();
    // Neither the start that stopped at 21 nor the one that went on from there logged the skip,
    // unlike a restart with nothing left to run.
    EXPECT_TRUE(LogLines("skip attaching AM DB").empty());
    ExpectFinalShape();
    auto& q = db::QuarantineDB();
    // Messages from before the upgrade get direction 1, not the column default of 0, and the new
    // text columns are filled with empty strings.
    EXPECT_EQ(Rows(q,
                   "SELECT email_id, subject, size_bytes, reasons, smtp_auth, smtp_helo, remote_client_ip, "
                   "remote_client_hostname, direction FROM eh ORDER BY email_id"),
              (std::vector<std::string>{"m-plain|NULL|80|not provided|||||1", "m-script|hello|120|spam,bulk|||||1"}));
    // Every old message gets a script_info row, even m-plain, whose three script values are NULL.
    EXPECT_EQ(
        Rows(q, "SELECT email_id, script_header, script_domain, script_path FROM script_info ORDER BY email_id"),
        (std::vector<std::string>{"m-plain|NULL|NULL|NULL",
                                  "m-script|X-PHP-Originating-Script: 1000:mail.php|example.com|/home/u1/mail.php"}));
    // Exactly the old built-in values turn into -1, each in its own column.
    EXPECT_EQ(Rows(q,
                   "SELECT account_name, limit_bytes, used_bytes_out, releases_limit, used_bytes_in, "
                   "incoming_filtration_enabled FROM al ORDER BY account_name"),
              (std::vector<std::string>{"u1|-1|200|-1|0|-1", "u2|5|80|104857600|0|-1", "u3|1000|NULL|7|0|-1"}));
    EXPECT_EQ(Rows(q, "SELECT account_name, state FROM ast ORDER BY account_name"),
              (std::vector<std::string>{"u1|active", "u2|blocked"}));
    EXPECT_EQ(Rows(q, "SELECT account_name, release_time FROM releases_stats"),
              std::vector<std::string>{"u1|1700000000"});
    // al now holds -1 where the built-in values stood, and those values themselves live on as rows
    // of this table.
    EXPECT_EQ(Rows(q, "SELECT setting, int_value FROM account_default_settings ORDER BY rowid"), kDefaultSettings);
}

TEST_F(MigrationsTest, OldActivityMonitorTablesMoveToTheirOwnDatabase) {
    // An installation from before the activity monitor had its own file: its tables live in the quarantine
    // database, so_stats without an id column.
    InitUpto(10);
    // Version 10 lies before files 20 and 21, so these hand-made tables are in place when the move
    // runs. The set is partial on purpose of the case: there is no so_domains or so_scripts table,
    // so the upgrade must also cope with old tables that do not exist.
    Exec(db::QuarantineDB(), R"sql(
        CREATE TABLE so_stats (so_id VARCHAR(255) NOT NULL, timestamp TIMESTAMP DEFAULT (strftime('%s', 'now')),
                               ham_count INTEGER DEFAULT 0, spam_count INTEGER DEFAULT 0);
        CREATE INDEX so_stat_ts_idx ON so_stats (timestamp);
        CREATE INDEX so_stat_so_id_idx ON so_stats (so_id);
        INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count)
            VALUES ('obj-a', 100, 1, 0), ('obj-b', 200, 0, 2), ('obj-c', 300, 3, 0);
        CREATE TABLE so_server_settings (id INTEGER PRIMARY KEY, updated TIMESTAMP DEFAULT (strftime('%s', 'now')),
                                         account_limit INTEGER, domain_limit INTEGER, sender_email_limit INTEGER,
                                         script_limit INTEGER, limit_mode INTEGER DEFAULT 1);
        INSERT INTO so_server_settings VALUES (0, 50, 10, 20, 30, 40, 2);
        CREATE TABLE so_accounts (id VARCHAR(255) PRIMARY KEY, account_name VARCHAR(255) UNIQUE,
                                  limits INTEGER DEFAULT -1);
        INSERT INTO so_accounts VALUES ('acc-1', 'u1', 100), ('acc-dup', 'u2', 7);
        CREATE TABLE so_white_black_list (id INTEGER PRIMARY KEY, so_type VARCHAR(32), so_name VARCHAR(255) NOT NULL,
                                          expiration_date TIMESTAMP, list_type INTEGER NOT NULL);
        INSERT INTO so_white_black_list VALUES (1, 'sender_email', 'a@x.com', 1800000000, 1);
        CREATE TABLE so_accounts_stat_daily (id VARCHAR(255) NOT NULL, day DATE NOT NULL,
                                             ham_count_by_senders INTEGER DEFAULT 0,
                                             spam_count_by_senders INTEGER DEFAULT 0,
                                             ham_count_by_recipients INTEGER DEFAULT 0,
                                             spam_count_by_recipients INTEGER DEFAULT 0, UNIQUE (id, day));
        INSERT INTO so_accounts_stat_daily VALUES ('acc-1', '2024-01-02', 1, 2, 3, 4);
    )sql");
    // Rows already in the activity-monitor database win.
    Exec(db::AMDB(), "INSERT INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES (2, 'obj-z', 1, 9, 9)");
    // This row takes the name 'u2', so the old row 'acc-dup' collides with it by account_name
    // although the ids differ.
    Exec(db::AMDB(), "INSERT INTO so_accounts (id, account_name) VALUES ('acc-am', 'u2')");
    db::Close();

    InitAll();
    ExpectFinalShape();
    auto& am = db::AMDB();
    // The old rows had no id and arrive as 1, 2 and 3 in their stored order. Id 2 is already taken
    // by obj-z, so obj-b is dropped, while obj-a and obj-c keep their places around it.
    EXPECT_EQ(Rows(am, "SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id"),
              (std::vector<std::string>{"1|obj-a|100|1|0", "2|obj-z|1|9|9", "3|obj-c|300|3|0"}));
    // The activity-monitor migrations had already inserted the row with id 0, so the old row is
    // dropped as a whole. None of its limits are merged in.
    EXPECT_EQ(Rows(am,
                   "SELECT id, account_limit, domain_limit, sender_email_limit, script_limit, limit_mode "
                   "FROM so_server_settings"),
              std::vector<std::string>{"0|0|0|0|0|1"});
    // acc-1 moves with its limit of 100. acc-dup is left behind because of the shared name, and
    // acc-am keeps its default of -1.
    EXPECT_EQ(Rows(am, "SELECT id, account_name, limits FROM so_accounts ORDER BY id"),
              (std::vector<std::string>{"acc-1|u1|100", "acc-am|u2|-1"}));
    EXPECT_EQ(Rows(am, "SELECT id, so_type, so_name, expiration_date, list_type FROM so_white_black_list"),
              std::vector<std::string>{"1|sender_email|a@x.com|1800000000|1"});
    EXPECT_EQ(Rows(am, "SELECT * FROM so_accounts_stat_daily"), std::vector<std::string>{"acc-1|2024-01-02|1|2|3|4"});
}

TEST_F(MigrationsTest, NewQuarantineDatabaseBesideMigratedActivityMonitorDatabase) {
    // The activity-monitor file has lost its timestamp index long ago; a new quarantine file runs 20 and 21 again.
    InitAll();
    // This row is the proof that the second run leaves existing activity-monitor data alone.
    Exec(db::AMDB(), "INSERT INTO so_accounts (id, account_name) VALUES ('acc-1', 'u1')");
    db::Close();
    // The -wal and -shm files belong to the removed database and must not meet a new one under the
    // same name. They may already be gone after the close; fs::remove then returns false and does
    // not throw.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir_ + "/root/quarantine.db" + suffix);

    InitAll();
    ExpectFinalShape();
    EXPECT_EQ(Rows(db::AMDB(), "SELECT id, account_name FROM so_accounts"), std::vector<std::string>{"acc-1|u1"});
    EXPECT_EQ(Rows(db::QuarantineDB(), "SELECT setting, int_value FROM account_default_settings ORDER BY rowid"),
              kDefaultSettings);
}

TEST_F(MigrationsTest, ExistingReasonsColumnSkipsFile9) {
    InitUpto(1);
    // Adds by hand the column that file 9 would add, together with its index. The default text
    // matters, since ExpectFinalShape compares it with the expected schema.
    Exec(db::QuarantineDB(),
         "ALTER TABLE eh ADD COLUMN reasons VARCHAR(255) NOT NULL DEFAULT 'not provided';"
         "CREATE INDEX eh_spam_reasons_idx ON eh (reasons);");
    db::Close();

    InitAll();
    // Exactly one message is wanted, logged as a warning and carrying SQLite's reason, so a skip
    // for some other error would not pass.
    auto skipped = LogLines("skip 0009 migration");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find("WARN"), std::string::npos) << skipped[0];
    EXPECT_NE(skipped[0].find("duplicate column name: reasons"), std::string::npos) << skipped[0];
    // The exception is limited to file 9: the next file has to run as usual. The final check still
    // expects version 9 among the applied rows, so a skipped file is recorded like one that ran.
    EXPECT_TRUE(LogLines("skip 0010 migration").empty());
    ExpectFinalShape();
}

}  // namespace
}  // namespace sv::migrations_test

namespace sv::migrations_test {
namespace {

TEST_F(MigrationsTest, UpgradeCountsTheHeldMessagesAndTurnsOnIncrementalVacuum) {
    InitUpto(29);
    auto& before = db::QuarantineDB();
    // As every database made before: no auto-vacuum.
    for (db::DB* d : {&before, &db::AMDB()}) Exec(*d, "PRAGMA auto_vacuum = NONE; VACUUM;");
    // On a database that already has tables, SQLite takes up a change between none and another
    // auto-vacuum mode only during a VACUUM, which is why the two go together above. The result 0
    // stands for none, and the 2 expected after the upgrade stands for incremental.
    ASSERT_EQ(Rows(before, "PRAGMA auto_vacuum"), std::vector<std::string>{"0"});
    // The earlier start may have logged conversions of its own, so the upgrade is judged by the
    // increase over this count.
    const size_t converted = LogLines("database converted to incremental vacuum").size();
    // m1, m2: whole messages of u1 (out, in); m3: u2's with two accounts rows of its own and one of u1; m4: no
    // recipient, never found by a search.
    Exec(before, R"sql(
        INSERT INTO eh (email_id, received_date, size_bytes, direction) VALUES
            ('m1', 1, 10, 1), ('m2', 2, 10, 2), ('m3', 3, 10, 1), ('m4', 4, 10, 1);
        INSERT INTO es (email_id, sender) VALUES ('m1', 's'), ('m2', 's'), ('m3', 's'), ('m4', 's');
        INSERT INTO er (email_id, recipient) VALUES ('m1', 'r'), ('m2', 'r'), ('m3', 'r'), ('m3', 'a');
        INSERT INTO ea (email_id, account_name) VALUES
            ('m1', 'u1'), ('m2', 'u1'), ('m3', 'u2'), ('m3', 'u2'), ('m3', 'u1'), ('m4', 'u1');
    )sql");
    // The account rows above were inserted as numbers 1 to 6, and the account_row values checked
    // below point back at them. u2's two rows for m3 are 3 and 4, of which the first is kept, and
    // u1's row for m3 is 5.
    db::Close();

    InitAll();
    auto& q = db::QuarantineDB();
    // u1 has m1 and m3 outgoing, which gives 2, and m2 incoming. m4 is left out for want of a
    // recipient, and the doubled account row of m3 counts once for u2.
    EXPECT_EQ(Rows(q, "SELECT account_name, direction, n FROM email_counts ORDER BY 1, 2"),
              (std::vector<std::string>{"u1|1|2", "u1|2|1", "u2|1|1"}));
    // Here a message counts once however many accounts it has: m1 and m3 make 2 for direction 1,
    // although the rows per account add up to 3.
    EXPECT_EQ(Rows(q, "SELECT direction, n FROM email_counts_all ORDER BY 1"),
              (std::vector<std::string>{"1|2", "2|1"}));
    // One sort-key row per message and account, m3's two rows of u2 giving one, each with its first sender and
    // recipient rows' values and its first row of the account; m4 has no recipient.
    EXPECT_EQ(
        Rows(q,
             "SELECT account_name, email_id, direction, received_date, quote(sender), quote(recipient), complete, "
             "account_row FROM email_keys ORDER BY 1, 2"),
        (std::vector<std::string>{"u1|m1|1|1|'s'|'r'|1|1", "u1|m2|2|2|'s'|'r'|1|2", "u1|m3|1|3|'s'|'r'|1|5",
                                  "u1|m4|1|4|'s'|NULL|0|6", "u2|m3|1|3|'s'|'r'|1|3"}));
    EXPECT_EQ(Rows(q, "PRAGMA auto_vacuum"), std::vector<std::string>{"2"});
    // The activity-monitor database is left as it is.
    EXPECT_EQ(Rows(db::AMDB(), "PRAGMA auto_vacuum"), std::vector<std::string>{"0"});
    EXPECT_EQ(LogLines("database converted to incremental vacuum").size(), converted + 1);
    EXPECT_EQ(LogLines("OK   0030_email_counts.sql").size(), 1u);

    // A later start finds it converted.
    db::Close();
    InitAll();
    EXPECT_EQ(LogLines("database converted to incremental vacuum").size(), converted + 1);
}

TEST_F(MigrationsTest, UpgradeKeepsTheIncomingStatisticsSums) {
    // Version 33 lies before file 35, which introduces the daily sums, so the rows below exist
    // first and have to be summed by the migration itself.
    InitUpto(33);
    // Collector rows of two days, sums past 64 bits in another's range, and rows the sums do not keep: a number, odd
    // text, 'now', a non-integer count, a date that no day has.
    Exec(db::QuarantineDB(), R"sql(
        INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) VALUES
            ('u1', 'a', 1, 2, '2026-12-01 10:00:00'), ('u1', 'a', 3, 4, '2026-12-01 23:59:59'),
            ('u1', 'b', 5, 6, '2026-12-01 00:00:00'), ('u2', 'a', 7, 8, '2026-12-02 12:00:00'),
            ('u3', 'a', 9223372036854775807, 1, '2026-12-03 00:00:00'),
            ('u3', 'a', 9223372036854775807, 1, '2026-12-03 00:00:01'),
            ('u4', 'a', 1, 1, 2461000.5), ('u4', 'a', 1, 1, 'garbage'), ('u4', 'a', 1, 1, 'now'),
            ('u4', 'a', 1.5, 1, '2026-12-02 00:00:00'), ('u4', 'a', 1, 1, '2026-12-41 00:00:00');
    )sql");
    db::Close();

    InitAll();
    auto& q = db::QuarantineDB();
    // For u1 and domain a, 1+3 gives 4 rejected, 2+4 gives 6 without action, and n is 2. The row
    // at 23:59:59 still belongs to the same day. None of the rows of u3 or u4 appear, so a group
    // that would overflow is left out as a whole and not cut short.
    EXPECT_EQ(Rows(q,
                   "SELECT day, account_name, domain_name, reject, no_action, n FROM incoming_statistics_daily "
                   "ORDER BY 1, 2, 3"),
              (std::vector<std::string>{"2026-12-01|u1|a|4|6|2", "2026-12-01|u1|b|5|6|1", "2026-12-02|u2|a|7|8|1"}));
    // The totals per day run over accounts and domains: for the first day 1+3+5 is 9, 2+4+6 is 12,
    // and three rows were counted.
    EXPECT_EQ(Rows(q, "SELECT day, reject, no_action, n FROM incoming_statistics_days ORDER BY 1"),
              (std::vector<std::string>{"2026-12-01|9|12|3", "2026-12-02|7|8|1"}));
    // The big rows, the number, 'now' and the REAL count; 'garbage' and the 41st have no date, so no answer.
    EXPECT_EQ(Rows(q, "SELECT n FROM incoming_statistics_unkept"), std::vector<std::string>{"5"});
    EXPECT_EQ(LogLines("OK   0035_incoming_statistics_daily.sql").size(), 1u);
    // The head's second index of its identifier goes; its primary key's stays.
    EXPECT_EQ(LogLines("OK   0036_eh_drop_id_idx.sql").size(), 1u);
    // The full list is compared, so an index that should have been dropped and one that was
    // dropped by mistake both show. sqlite_autoindex_eh_1 is the one SQLite makes for the key.
    EXPECT_EQ(Rows(q, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'eh' ORDER BY 1"),
              (std::vector<std::string>{"eh_rcv_date_idx", "eh_spam_reasons_idx", "eh_subject_idx",
                                        "sqlite_autoindex_eh_1"}));
}

}  // namespace
}  // namespace sv::migrations_test

namespace sv::migrations_test {
namespace {

// The kept counts cost a store and a delete the same in an account of one message and in one of thousands: each
// trigger finds the message's rows by its identifier, never by walking the account's rows.
TEST_F(MigrationsTest, KeptCountsCostTheSameInAnyAccount) {
    InitAll();
    // Fills an account with 5000 messages and another with one. The account name is the leading
    // letters of the identifier: 'big123' has 6 characters, ltrim leaves the 3 of '123', and
    // substr keeps the first 3, 'big'. The account rows come last, when each message already has
    // its head, sender and recipient.
    Exec(db::QuarantineDB(), R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
        INSERT INTO eh (email_id, received_date, size_bytes, direction) SELECT 'big' || i, i, 10, 1 FROM n;
        INSERT INTO eh (email_id, received_date, size_bytes, direction) VALUES ('small1', 1, 10, 1);
        INSERT INTO es (email_id, sender) SELECT email_id, 's' FROM eh;
        INSERT INTO er (email_id, recipient) SELECT email_id, 'r' FROM eh;
        INSERT INTO ea (email_id, account_name) SELECT email_id, substr(email_id, 1, length(email_id) - length(
            ltrim(email_id, 'abcdefghijklmnopqrstuvwxyz'))) FROM eh;
    )sql");
    // Confirms the two sizes before anything is measured; with a wrong fill the comparison of
    // costs would prove nothing.
    ASSERT_EQ(Rows(db::QuarantineDB(), "SELECT account_name, n FROM email_counts ORDER BY 1"),
              (std::vector<std::string>{"big|5000", "small|1"}));

    // VMSteps works on a plain SQLite handle, so the test opens a second connection to the same
    // file. Without the CREATE flag a wrong path fails instead of making an empty database, and
    // the timeout lets it wait up to five seconds for a lock.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ + "/root/quarantine.db").c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);
    // SQLite virtual machine steps per statement. Unlike elapsed time they do not depend on the
    // load of the machine, so a tight limit can be set on them.
    struct Cost {
        int64_t insert = 0, update = 0, remove = 0, removeAll = 0;
    };
    // Stores one new message in the account and takes it away again, so the account ends at its
    // former size. The first three statements are preparation and are not measured. The order is
    // needed, because each later statement acts on what the one before left.
    auto costs = [&](const std::string& account) {
        const std::string id = "'new-" + account + "'";
        VMSteps(conn, "INSERT INTO eh (email_id, received_date, size_bytes, direction) VALUES (" + id + ", 1, 1, 1)");
        VMSteps(conn, "INSERT INTO es (email_id, sender) VALUES (" + id + ", 's')");
        VMSteps(conn, "INSERT INTO er (email_id, recipient) VALUES (" + id + ", 'r')");
        Cost c;
        c.insert = VMSteps(conn, "INSERT INTO ea (email_id, account_name) VALUES (" + id + ", '" + account + "')");
        // Moves the message to another account, 'big' to 'bigx', so the counts of both the old and
        // the new account have to change.
        c.update = VMSteps(conn, "UPDATE ea SET account_name = '" + account + "' || 'x' WHERE email_id = " + id);
        c.remove = VMSteps(conn, "DELETE FROM ea WHERE email_id = " + id);
        // The account row is already gone here, so this is the price of removing the message's
        // head with whatever hangs on it.
        c.removeAll = VMSteps(conn, "DELETE FROM eh WHERE email_id = " + id);
        return c;
    };
    const Cost small = costs("small");
    const Cost big = costs("big");
    // The plain handle is closed before the checks, so it is released even when one of them fails.
    sqlite3_close(conn);
    // Before, with the account's index taken, the big account's account-row statements cost thousands of steps.
    EXPECT_LE(big.insert, small.insert + 20) << small.insert;
    // The slack of 20 steps allows small differences between the runs. Walking 5000 rows would
    // take at least a step for each, far beyond it, so the limit separates a lookup by message
    // from a walk through the account.
    EXPECT_LE(big.update, small.update + 20) << small.update;
    EXPECT_LE(big.remove, small.remove + 20) << small.remove;
    EXPECT_LE(big.removeAll, small.removeAll + 20) << small.removeAll;
    // The counts are back at 5000 and 1 after the insert, the move and the deletes. The filter
    // passes over zero rows, which may remain for accounts that held a message for a moment, such
    // as 'bigx'.
    EXPECT_EQ(Rows(db::QuarantineDB(), "SELECT account_name, n FROM email_counts WHERE n <> 0 ORDER BY 1"),
              (std::vector<std::string>{"big|5000", "small|1"}));
}

}  // namespace
}  // namespace sv::migrations_test
