// The activity-monitor schema after both migration sets, on a new installation and on an old one.
#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

// Runs the migrations on real databases and reads back the catalogue and the rows, first for the
// state the fixture sets up, then for an older quarantine file that is rebuilt by hand, closed and
// opened again. Rows, One and Exec work on the activity-monitor database unless Q() selects the
// quarantine one. Both tests require that nothing with the so_ prefix is left in the quarantine
// database.
class SchemaTest : public testing::AMFixture {};

TEST_F(SchemaTest, NewInstallation) {
    std::vector<std::string> tables = {"so_accounts",
                                       "so_accounts_stat_daily",
                                       "so_accounts_stat_hourly",
                                       "so_domains",
                                       "so_domains_stat_daily",
                                       "so_domains_stat_hourly",
                                       "so_rate_limited",
                                       "so_scripts",
                                       "so_scripts_stat_daily",
                                       "so_scripts_stat_hourly",
                                       "so_sender_emails",
                                       "so_sender_emails_stat_daily",
                                       "so_sender_emails_stat_hourly",
                                       "so_server_settings",
                                       "so_stats",
                                       "so_stats_buckets",
                                       "so_stats_hour_buckets",
                                       "so_stats_recount",
                                       "so_stats_replaced",
                                       "so_stats_trigger_guard",
                                       "so_sync",
                                       "so_white_black_list"};
    // A bare underscore is a wildcard in LIKE, hence the ESCAPE clause. The whole sorted list is
    // compared, so an additional table fails the test just as a missing one does.
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'so\\_%' ESCAPE '\\' "
                   "ORDER BY name"),
              tables);
    // There is no filter on type here, so a leftover index or trigger with the prefix would be
    // noticed as well.
    EXPECT_EQ(Rows(Q(), "SELECT name FROM sqlite_master WHERE name LIKE 'so\\_%' ESCAPE '\\'"),
              std::vector<std::string>{});
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'so_stats' ORDER BY name"),
              (std::vector<std::string>{"so_stats_ham_idx", "so_stats_so_id_ts_cover_idx"}));
    // seqno gives the order of the columns inside the index. With so_id first and timestamp
    // second, a time range of one sender can be found by a seek, and the two counters at the end
    // let SQLite answer from the index without visiting the table.
    EXPECT_EQ(Rows("SELECT name FROM pragma_index_info('so_stats_so_id_ts_cover_idx') ORDER BY seqno"),
              (std::vector<std::string>{"so_id", "timestamp", "ham_count", "spam_count"}));
    // The migrations themselves must leave one settings row, with all four limits at 0 and mode 1.
    // The helper joins the columns of a row with a bar.
    EXPECT_EQ(Rows("SELECT account_limit, domain_limit, sender_email_limit, script_limit, limit_mode "
                   "FROM so_server_settings"),
              std::vector<std::string>{"0|0|0|0|1"});
    // Sorting by id and not by version also checks that the versions were applied in ascending
    // order. A new activity-monitor migration needs its number added to this list.
    EXPECT_EQ(Rows("SELECT version_id FROM am_goose_db_version WHERE is_applied = 1 ORDER BY id"),
              (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));

    // Declared types decide affinity: so_sync.id is INT, so it is not the row id and stays NULL.
    Exec("INSERT INTO so_sync (action_name) VALUES ('x')");
    // The insert gives only action_name, so the integer timestamp must come from the default of
    // the column.
    EXPECT_EQ(One("SELECT id IS NULL, typeof(timestamp) FROM so_sync"), "1|integer");

    struct Insert {
        std::string sql;
        std::string check;  // the row read back, or the error part
        bool fails;
    };
    // The first two statements leave out a column that its default has to fill. The last two break
    // a CHECK: "email" is not a kind, the name being "sender_email", and 3 lies outside the list
    // types 1 and 2.
    const std::vector<Insert> cases = {
        {"INSERT INTO so_accounts (id, account_name) VALUES ('a', 'u')", "SELECT limits FROM so_accounts", false},
        {"INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('domain', 'x.com', 1)",
         "SELECT expiration_date FROM so_white_black_list", false},
        {"INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('email', 'a@x.com', 1)",
         "CHECK constraint failed", true},
        {"INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES ('domain', 'x.com', 3)",
         "CHECK constraint failed", true},
    };
    // One value for each statement that succeeds, in the order of the cases. ok moves on only for
    // those, so a new succeeding case needs its value at the same position, or the index runs past
    // the end.
    const std::vector<std::string> readBack = {"-1", "1893456000"};
    size_t ok = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = AM().Exec(Ctx(), c.sql);
        if (c.fails) {
            // This has to stop the test, since the next line reads the error, which a successful
            // result does not have.
            ASSERT_FALSE(r.has_value());
            EXPECT_NE(r.error().Text().find(c.check), std::string::npos) << r.error().Text();
        } else {
            SV_EXPECT_OK(r);
            EXPECT_EQ(One(c.check), readBack[ok++]);
        }
    }
}

// The embedded quarantine files up to a version: an older installation's state.
db::MigrationSet QuarantineUpto(int64_t maxVersion) {
    db::MigrationSet out{"quarantine", {}};
    for (const auto& f : db::EmbeddedMigrations("quarantine").files) {
        // Only the file list is shortened. The set keeps the name "quarantine", so the later full
        // run continues the same set.
        if (f.version <= maxVersion) out.files.push_back(f);
    }
    return out;
}

TEST_F(SchemaTest, OldQuarantineFileMovesItsRowsToTheActivityMonitorFile) {
    // The connections are closed before their files are deleted, and InitDatabases then starts
    // from an empty directory.
    db::Close();
    std::filesystem::remove_all(config::Instance().Storage.RootDir);
    // The activity-monitor set runs in full while quarantine stops at version 10, which leaves its
    // later files for the second InitDatabases.
    InitDatabases(db::EmbeddedMigrations("am"), QuarantineUpto(10));
    // The old so_stats has no id column, so the rows must be given numbers when they are moved.
    Exec(Q(), R"sql(
        CREATE TABLE so_stats (so_id VARCHAR(255) NOT NULL, timestamp TIMESTAMP, ham_count INTEGER DEFAULT 0,
                               spam_count INTEGER DEFAULT 0);
        CREATE INDEX so_stat_ts_idx ON so_stats (timestamp);
        INSERT INTO so_stats VALUES ('a', 300, 1, 0), ('b', 100, 0, 2);
        CREATE TABLE so_server_settings (id INTEGER PRIMARY KEY, updated TIMESTAMP, account_limit INTEGER,
                                         domain_limit INTEGER, sender_email_limit INTEGER, script_limit INTEGER,
                                         limit_mode INTEGER DEFAULT 1);
        INSERT INTO so_server_settings VALUES (0, 1, 10, 20, 30, 40, 2);
    )sql");
    // An activity-monitor row whose number the renumbered copy takes again: the row already there wins.
    Exec("INSERT INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES (2, 'kept', 7, 7, 7)");
    db::Close();

    InitDatabases();
    // Numbers follow the order of insertion and not the timestamps: 'a' at 300 becomes 1 and 'b'
    // at 100 becomes 2. Number 2 is taken by 'kept', so the row of 'b' is not copied.
    EXPECT_EQ(Rows("SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id"),
              (std::vector<std::string>{"1|a|300|1|0", "2|kept|7|7|7"}));
    // The settings row that the new file already has wins too, so the old 10, 20, 30, 40 and mode
    // 2 are not taken over.
    EXPECT_EQ(One("SELECT account_limit, domain_limit, sender_email_limit, script_limit, limit_mode "
                  "FROM so_server_settings"),
              "0|0|0|0|1");
    // The moved rows have their buckets.
    EXPECT_EQ(Rows("SELECT so_id, span, ts, n_rows, ham_sum, spam_sum FROM so_stats_buckets ORDER BY so_id, span"),
              (std::vector<std::string>{"a|1|300|1|1|0", "a|60|300|1|1|0", "kept|1|7|1|7|7", "kept|60|0|1|7|7"}));
    // The old so_stat_ts_idx does not come along with the rows.
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'so_stats' ORDER BY name"),
              (std::vector<std::string>{"so_stats_ham_idx", "so_stats_so_id_ts_cover_idx"}));
    EXPECT_EQ(Rows(Q(), "SELECT name FROM sqlite_master WHERE name LIKE 'so\\_%' ESCAPE '\\'"),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace sv::models::am
