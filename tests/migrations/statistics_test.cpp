// The triggers of both databases and the statements every verdict and store runs cost the same once the database has
// statistics: on a fresh database, after the cleaner's PRAGMA optimize (run after the same statements, as on a host)
// and after a plain ANALYZE, at a small and at a realistic size.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "db/migrate.h"
#include "log/log.h"
#include "migrations/migrations_testing.h"
#include "testing/status.h"

namespace sv::migrations_test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1700000000;
constexpr int64_t kNow = kT0 + 97200;

// A connection of its own on one file, with the plans of trigger bodies shown by EXPLAIN QUERY PLAN.
class Conn {
public:
    explicit Conn(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRIGGER_EQP, 1, nullptr);
        Exec("PRAGMA cache_size = -65536");
    }
    ~Conn() { sqlite3_close(db_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    void Exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }

    int64_t Steps(const std::string& sql) { return VMSteps(db_, sql); }

    std::vector<std::string> Column(const std::string& sql, int col = 0) {
        sqlite3_stmt* stmt = nullptr;
        std::vector<std::string> out;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, col);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }

    // The steps of the plan, triggers' included, sorted: the same searches in whatever order SQLite lists them (two
    // lookups by one key may swap places).
    std::string Plan(const std::string& sql) {
        auto lines = Column("EXPLAIN QUERY PLAN " + sql, 3);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// One statement of a database's writers or readers.
struct Statement {
    std::string what;
    std::string sql;
};

struct Measure {
    std::string plan;
    int64_t steps = 0;
};

// Every statement of `run` in order inside one transaction that is rolled back: the database is the same after.
std::vector<Measure> MeasureAll(Conn& c, const std::vector<Statement>& run) {
    std::vector<Measure> out;
    c.Exec("BEGIN");
    for (const auto& s : run) out.push_back({c.Plan(s.sql), c.Steps(s.sql)});
    c.Exec("ROLLBACK");
    return out;
}

// Raw rows over 27 hours, a hundred per object (as many objects as that makes), and their buckets as the
// triggers keep them (integer counts and timestamps).
std::string AMSeed(int64_t rows) {
    return fmt::format(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {rows} - 1)
        INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count)
        SELECT 'o' || (i % {objects}), {t0} + i * 97200 / {rows}, i % 7 != 0, i % 7 = 0 FROM n;
        INSERT INTO so_stats_buckets (so_id, span, ts, n_rows, ham_sum, spam_sum, ham_rows, spam_rows)
        SELECT so_id, 1, timestamp, count(*), sum(ham_count), sum(spam_count), sum(ham_count != 0),
               sum(spam_count != 0) FROM so_stats GROUP BY so_id, timestamp
        UNION ALL
        SELECT so_id, 60, timestamp - timestamp % 60, count(*), sum(ham_count), sum(spam_count), sum(ham_count != 0),
               sum(spam_count != 0) FROM so_stats GROUP BY so_id, timestamp - timestamp % 60;
    )sql",
                       fmt::arg("rows", rows), fmt::arg("objects", std::max<int64_t>(rows / 100, 10)),
                       fmt::arg("t0", kT0));
}

// Messages in one large account (three in five) and 200 others, a sender each, one or two recipients; as many rows
// of incoming statistics, one a minute.
std::string QuarantineSeed(int64_t messages) {
    return fmt::format(R"sql(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {n})
        INSERT INTO eh (email_id, received_date, subject, size_bytes, direction)
        SELECT 'm' || i, {t0} + i, 'subject ' || (i % 977), 1000 + i % 5000, 1 + i % 2 FROM n;
        INSERT INTO es (email_id, sender) SELECT email_id, 's' || (rowid % 5000) || '@d.test' FROM eh;
        INSERT INTO er (email_id, recipient) SELECT email_id, 'r' || (rowid % 300) || '@x.test' FROM eh;
        INSERT INTO er (email_id, recipient) SELECT email_id, 'q' || (rowid % 300) || '@x.test' FROM eh
        WHERE rowid % 3 = 0;
        INSERT INTO ea (email_id, account_name)
        SELECT email_id, CASE WHEN rowid % 5 < 3 THEN 'big' ELSE 'a' || (rowid % 200) END FROM eh;
        INSERT INTO al (account_name, limit_bytes) SELECT DISTINCT account_name, -1 FROM ea;
        INSERT INTO ast (account_name, state) SELECT DISTINCT account_name, 0 FROM ea;
        INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at)
        SELECT 'u' || (rowid % 50), 'd' || (rowid % 7), 1, 2, datetime({t0} + 60 * rowid, 'unixepoch') FROM eh;
    )sql",
                       fmt::arg("n", messages), fmt::arg("t0", kT0));
}

class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "sv-statistics-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        log::InitLogger("info", false, {dir_ + "/test.log"});
    }
    void TearDown() override {
        db::Close();
        log::InitLogger("info", false, {});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A pair under `name` with `amRows` raw rows and `messages` held messages (see the seeds below). The quarantine
    // rows are written at the version before the kept counts and keys, which the migrations then count as on an
    // upgraded host. The raw rows are written without the triggers of so_stats, their buckets counted by one
    // statement and the triggers made again from their own text: the same tables, in a fraction of the time.
    config::StorageConfig Build(const std::string& name, int64_t amRows, int64_t messages) {
        config::StorageConfig s;
        s.RootDir = dir_ + "/" + name;
        s.QuarantineIndexName = "quarantine.db";
        s.ActivityMonitorIndexName = "am.db";
        auto old = db::Init(s, db::EmbeddedMigrations("am"), Upto("quarantine", 29));
        SV_EXPECT_OK(old);
        db::Close();
        if (messages > 0) {
            Conn q(s.RootDir + "/quarantine.db");
            q.Exec("PRAGMA synchronous = OFF");
            q.Exec(QuarantineSeed(messages));
        }
        if (amRows > 0) {
            Conn am(s.RootDir + "/am.db");
            am.Exec("PRAGMA synchronous = OFF");
            const auto triggers =
                am.Column("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'so_stats'");
            EXPECT_EQ(triggers.size(), 5u);
            for (const auto& t :
                 am.Column("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'so_stats'")) {
                am.Exec("DROP TRIGGER " + t);
            }
            am.Exec(AMSeed(amRows));
            for (const auto& sql : triggers) am.Exec(sql);
        }
        auto st = db::Init(s);
        SV_EXPECT_OK(st);
        db::Close();
        return s;
    }

    // Fresh, after the optimisation and after ANALYZE: each statement costs at most a small factor of what it costs
    // fresh and at the small size, and keeps its fresh plan (as a set of steps) unless the new one is no dearer.
    // `analysed`: a table that the optimisation must have given statistics.
    void ExpectSameCosts(const std::string& small, const std::string& large, const std::vector<Statement>& run,
                         const std::string& analysed) {
        std::vector<Measure> base;
        {
            Conn c(small);
            base = MeasureAll(c, run);
        }
        Conn c(large);
        const auto fresh = MeasureAll(c, run);
        ASSERT_EQ(c.Column("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"),
                  std::vector<std::string>{"0"});
        // The cleaner's statement, on the connection that ran the service's statements.
        c.Exec("PRAGMA analysis_limit = 400; PRAGMA optimize");
        ASSERT_NE(c.Column("SELECT count(*) FROM sqlite_stat1 WHERE tbl = '" + analysed + "'"),
                  std::vector<std::string>{"0"})
            << "the optimisation analysed only: "
            << ::testing::PrintToString(c.Column("SELECT DISTINCT tbl FROM sqlite_stat1"));
        const auto optimized = MeasureAll(c, run);
        c.Exec("ANALYZE");
        const auto analysedRun = MeasureAll(c, run);
        for (size_t i = 0; i < run.size(); ++i) {
            SCOPED_TRACE(run[i].what + "\n" + run[i].sql);
            for (const auto* m : {&fresh[i], &optimized[i], &analysedRun[i]}) {
                SCOPED_TRACE(m == &fresh[i] ? "fresh" : m == &optimized[i] ? "optimized" : "analysed");
                EXPECT_LE(m->steps, base[i].steps * 3 / 2 + 20) << "against " << base[i].steps << " at the small size";
                EXPECT_LE(m->steps, fresh[i].steps * 3 / 2 + 20) << "against " << fresh[i].steps << " fresh";
                if (m->steps > fresh[i].steps) {
                    EXPECT_EQ(m->plan, fresh[i].plan);
                }
            }
        }
    }

    std::string dir_;
};

// What every writer of raw rows makes the triggers do: the spam count of a stored message (its three objects' newest
// ham rows), a verdict's ham rows, a REPLACE, one row deleted, ten deleted as the prune deletes them. The statements
// of the service themselves are measured in the models' tests.
TEST_F(StatisticsTest, ActivityMonitorCostsTheSameWithStatistics) {
    const auto small = Build("small", 1000, 0);
    const auto large = Build("large", 300000, 0);
    auto newestHam = [](const char* id) {
        return fmt::format(
            "SELECT (SELECT id FROM so_stats WHERE so_id = '{}' AND ham_count != 0 ORDER BY id DESC "
            "LIMIT 1)",
            id);
    };
    const std::string now = std::to_string(kNow);
    const std::vector<Statement> run = {
        {"spam count", "UPDATE so_stats SET ham_count = 0, spam_count = 1, timestamp = " + now + " WHERE id IN (" +
                           newestHam("o1") + " UNION " + newestHam("o2") + " UNION " + newestHam("o3") + ")"},
        {"ham count", "INSERT INTO so_stats (so_id, ham_count, timestamp) VALUES ('o1', 1, " + now + "), ('o2', 1, " +
                          now + "), ('o3', 1, " + now + ")"},
        {"replace",
         "INSERT OR REPLACE INTO so_stats (id, so_id, ham_count, timestamp) VALUES (5, 'o5', 2, " + now + ")"},
        {"delete of one row", "DELETE FROM so_stats WHERE id = 17"},
        // The ten oldest rows, as the prune deletes rows past 27 hours.
        {"delete of ten rows", "DELETE FROM so_stats WHERE id IN (1, 2, 3, 4, 6, 7, 8, 9, 10, 11)"},
    };
    ExpectSameCosts(small.RootDir + "/am.db", large.RootDir + "/am.db", run, "so_stats");
}

// A store (head, sender, recipients, account row, usage) and a deletion (in the service's order), in the account
// that holds most of the quarantine and in a small one; the incoming statistics' writers.
TEST_F(StatisticsTest, QuarantineCostsTheSameWithStatistics) {
    const auto small = Build("small", 0, 1000);
    const auto large = Build("large", 0, 100000);
    std::vector<Statement> run;
    for (const std::string account : {"big", "a8"}) {
        const std::string id = "'new-" + account + "'";
        // A message of the large account and one of a8.
        const std::string gone = account == "big" ? "'m5'" : "'m8'";
        run.insert(
            run.end(),
            {
                {"store head in " + account,
                 "INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) VALUES (" + id +
                     ", " + std::to_string(kNow) + ", 'hello', 5000, 'X', 1)"},
                {"store sender in " + account, "INSERT INTO es (email_id, sender) VALUES (" + id + ", 'who@d.test')"},
                {"store recipients in " + account,
                 "INSERT INTO er (email_id, recipient) VALUES (" + id + ", 'r1@x.test'), (" + id + ", 'r2@x.test')"},
                {"store account row in " + account,
                 "INSERT INTO ea (email_id, account_name) VALUES (" + id + ", '" + account + "')"},
                {"usage in " + account,
                 "UPDATE al SET used_bytes_out = used_bytes_out + 5000 WHERE account_name = '" + account + "'"},
                {"delete head in " + account, "DELETE FROM eh WHERE email_id = " + gone},
                {"delete sender in " + account, "DELETE FROM es WHERE email_id = " + gone},
                {"delete recipients in " + account, "DELETE FROM er WHERE email_id = " + gone},
                {"delete account row in " + account, "DELETE FROM ea WHERE email_id = " + gone},
                {"kept count of " + account,
                 "SELECT n FROM email_counts WHERE account_name = '" + account + "' AND direction = 1"},
            });
    }
    // The collector's rows and the clean-up of the oldest (the ten of the first ten minutes).
    run.push_back({"incoming statistics",
                   "INSERT INTO incoming_statistics (account_name, domain_name, reject, "
                   "no_action) VALUES ('u1', 'd1', 1, 0), ('u2', 'd1', 0, 1)"});
    run.push_back({"incoming statistics clean-up", "DELETE FROM incoming_statistics WHERE created_at < datetime(" +
                                                       std::to_string(kT0 + 660) + ", 'unixepoch')"});
    ExpectSameCosts(small.RootDir + "/quarantine.db", large.RootDir + "/quarantine.db", run, "ea");
}

}  // namespace
}  // namespace sv::migrations_test
