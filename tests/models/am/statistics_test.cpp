// The statements of a verdict, of a stored message's spam count and of the prune, as the models run them, keep their
// plans and their cost once am.db has statistics: the same work on a small database, on a large one fresh, after
// the cleaner's optimisation (on the connection that ran it) and after a plain ANALYZE.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "models/am/aggregator/aggregator.h"
#include "models/am/am_fixture.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using testing::Utc;

// A statement as the service ran it: its text, the text with its values, its VM steps with its triggers'.
struct Ran {
    std::string sql;
    std::string expanded;
    int64_t steps = 0;
};

class Recorder {
public:
    static Recorder& Instance() {
        static auto* r = new Recorder;
        return *r;
    }
    void Start() {
        std::lock_guard lock(mu_);
        ran_.clear();
        on_ = true;
    }
    std::vector<Ran> Stop() {
        std::lock_guard lock(mu_);
        on_ = false;
        return std::move(ran_);
    }
    static int onTrace(unsigned type, void*, void* p, void*) {
        if (type != SQLITE_TRACE_PROFILE) return 0;
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        const int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        Recorder& r = Instance();
        std::lock_guard lock(r.mu_);
        if (!r.on_) return 0;
        char* expanded = sqlite3_expanded_sql(stmt);
        r.ran_.push_back({sqlite3_sql(stmt), expanded ? expanded : "", steps});
        sqlite3_free(expanded);
        return 0;
    }

private:
    std::mutex mu_;
    bool on_ = false;
    std::vector<Ran> ran_;
};

class StatisticsTest : public testing::AMFixture {
protected:
    void SetUp() override {
        AMFixture::SetUp();
        // Connections opened again, each with the cost of every statement and the plans of trigger bodies shown.
        db::Close();
        testing::StatementLog::Instance().AddConnectionHook([](sqlite3* conn) {
            sqlite3_trace_v2(conn, SQLITE_TRACE_PROFILE, &Recorder::onTrace, nullptr);
            sqlite3_db_config(conn, SQLITE_DBCONFIG_TRIGGER_EQP, 1, nullptr);
        });
        InitDatabases();
        SetNow(Utc(2026, 12, 1, 10, 30));
        acc_ = SeedAccount("acme");
        dom_ = SeedDomain(acc_, "x.com");
        se_ = SeedSenderEmail(acc_, dom_, "s@x.com");
        script_ = SeedScript(acc_, "mail.php");
    }

    // Rows of others over 27 hours and of this sender's objects up to two hours back, and white-list entries: what
    // a verdict reads of its own stays the same, the tables grow.
    void Grow(int64_t rows) {
        Exec(fmt::format(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {rows} - 1)
            INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count)
            SELECT CASE i % 10 WHEN 0 THEN '{acc}' WHEN 1 THEN '{dom}' ELSE 'other' || (i % 3000) END,
                   {now} - 97000 + i * 89000 / {rows}, i % 7 != 0, i % 7 = 0 FROM n
        )sql",
                         fmt::arg("rows", rows), fmt::arg("acc", acc_), fmt::arg("dom", dom_),
                         fmt::arg("now", NowUnix())));
        // White-listed names, one for each hundred rows.
        Exec(fmt::format(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {entries} - 1)
            INSERT INTO so_white_black_list (so_type, so_name, list_type)
            SELECT CASE i % 2 WHEN 0 THEN 'domain' ELSE 'sender_email' END, 'w' || {rows} || '-' || i || '.test', 1
            FROM n
        )sql",
                         fmt::arg("entries", rows / 100), fmt::arg("rows", rows)));
        // The objects of those rows: addresses of 300 domains of 100 accounts, a script of each account.
        Exec(R"sql(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
            INSERT OR IGNORE INTO so_sender_emails (id, account_id, domain_id, sender_email)
            SELECT 'other' || i, 'oa' || (i % 100), 'od' || (i % 300), 'o' || i || '@od' || (i % 300) || '.test' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
            INSERT OR IGNORE INTO so_domains (id, account_id, domain_name)
            SELECT 'od' || i, 'oa' || (i % 100), 'od' || i || '.test' FROM n;
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
            INSERT OR IGNORE INTO so_accounts (id, account_name) SELECT 'oa' || i, 'oacc' || i FROM n;
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)
            INSERT OR IGNORE INTO so_scripts (id, account_id, script_name) SELECT 'os' || i, 'oa' || i, 'mail.php' FROM n;
        )sql");
    }

    // One round of the service's work on this sender: verdicts with their rate-limit decision, the spam count of a
    // stored message, the statistics of all time, the prune of ten rows past 27 hours. The rows it adds go again
    // (under the guard, as a fold drops them), so every round starts from the same rows.
    std::vector<Ran> Round() {
        for (int k = 0; k < 10; ++k) SeedStat("old" + std::to_string(k), NowUnix() - 97201 - k, 1, 0);
        for (int k = 0; k < 30; ++k) SeedStat(se_, NowUnix() - 60 * k, 1, 0);
        Recorder::Instance().Start();
        auto se = NewSenderEmail("s@x.com", "x.com", "acme", 1);
        SV_EXPECT_OK(se->RateLimited(Ctx(), periodLastHour));
        SV_EXPECT_OK(se->IncrementHamMessages(Ctx()));
        SV_EXPECT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementSpamMessages(Ctx()));
        auto script = NewScript("mail.php", "acme", 1);
        SV_EXPECT_OK(script->RateLimited(Ctx(), periodLastHour));
        SV_EXPECT_OK(script->IncrementHamMessages(Ctx()));
        SV_EXPECT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->Populate(Ctx(), periodAllTheTime));
        SV_EXPECT_OK(aggregator::CleanActivityMonitorTables(Ctx()));
        auto ran = Recorder::Instance().Stop();
        Exec("INSERT INTO so_stats_trigger_guard DEFAULT VALUES");
        Exec("DELETE FROM so_stats_buckets WHERE so_id IN (?, ?, ?, ?) AND ts >= ?",
             {se_, dom_, acc_, script_, NowUnix() - 3600});
        Exec("DELETE FROM so_stats_hour_buckets WHERE so_id IN (?, ?, ?, ?) AND ts >= ?",
             {se_, dom_, acc_, script_, (NowUnix() - 3600) / 3600 * 3600});
        Exec("DELETE FROM so_stats WHERE so_id IN (?, ?, ?, ?) AND timestamp >= ?",
             {se_, dom_, acc_, script_, NowUnix() - 3600});
        Exec("DELETE FROM so_stats_trigger_guard");
        Exec("DELETE FROM so_rate_limited");
        return ran;
    }

    // The steps of the plan, trigger bodies' included, sorted: two lookups by one key may swap places.
    std::string Plan(const std::string& expanded) {
        auto lines = Rows("EXPLAIN QUERY PLAN " + expanded);
        for (auto& l : lines) l = l.substr(l.rfind('|') + 1);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    std::string acc_, dom_, se_, script_;
};

// Statements whose work follows the data they are asked for, not the table: a window's buckets or rows.
bool ReadsAWindow(const std::string& sql) {
    return sql.find("so_stats_buckets") != std::string::npos || sql.starts_with("SELECT datetime") ||
           sql.starts_with("SELECT day");
}

bool IsQuery(const std::string& sql) {
    for (const char* verb : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"}) {
        if (sql.starts_with(verb)) return true;
    }
    return false;
}

// The most steps each statement took in a round.
std::map<std::string, int64_t> MostSteps(const std::vector<Ran>& round) {
    std::map<std::string, int64_t> out;
    for (const auto& r : round) out[r.sql] = std::max(out[r.sql], r.steps);
    return out;
}

TEST_F(StatisticsTest, VerdictAndPruneCostTheSameWithStatistics) {
    Grow(1000);
    const auto small = MostSteps(Round());
    Grow(100000);
    const auto freshRound = Round();
    const auto fresh = MostSteps(freshRound);
    ASSERT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0");
    std::map<std::string, std::string> freshPlans;  // the plan of its costliest run
    for (const auto& r : freshRound) {
        if (IsQuery(r.sql)) freshPlans[r.sql] = Plan(r.expanded);
    }
    // The spam count, the ham rows and the prune are among them.
    for (const char* want : {"UPDATE so_stats SET ham_count = 0", "INSERT INTO so_stats", "WITH RECURSIVE o(id)"}) {
        EXPECT_TRUE(std::any_of(fresh.begin(), fresh.end(), [&](const auto& e) { return e.first.starts_with(want); }))
            << want;
    }
    // The cleaner's statement on the connection that ran the service's.
    Exec("PRAGMA analysis_limit = 400; PRAGMA optimize");
    ASSERT_NE(One("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'so_stats'"), "0");
    const auto optimized = Round();
    Exec("ANALYZE");
    const auto analysed = Round();

    const int64_t objects = std::stoll(One("SELECT count(DISTINCT so_id) FROM so_stats"));
    for (const auto* round : {&freshRound, &optimized, &analysed}) {
        const char* how = round == &freshRound ? "fresh" : round == &optimized ? "optimized" : "analysed";
        for (const auto& r : *round) {
            SCOPED_TRACE(std::string(how) + ": " + r.expanded);
            ASSERT_TRUE(small.contains(r.sql) && fresh.contains(r.sql));
            if (r.sql.starts_with("WITH RECURSIVE o(id)")) {
                // The prune: a search per object with raw rows, then its rows past 27 hours.
                EXPECT_LE(r.steps, small.at(r.sql) + 64 * objects) << objects << " objects";
            } else if (!ReadsAWindow(r.sql)) {
                EXPECT_LE(r.steps, small.at(r.sql) * 3 / 2 + 30) << "at the small size " << small.at(r.sql);
            }
            EXPECT_LE(r.steps, fresh.at(r.sql) * 3 / 2 + 30) << "fresh " << fresh.at(r.sql);
            // A plan of its own only where it is no dearer.
            if (IsQuery(r.sql) && r.steps > fresh.at(r.sql)) {
                EXPECT_EQ(Plan(r.expanded), freshPlans.at(r.sql)) << r.steps << " steps against " << fresh.at(r.sql);
            }
        }
    }
}

// The daily job (its hourly pass, the daily pass, the deletion of what they folded) over the same rows, fresh, after
// the optimisation (on the connection that ran the job, the rows written again) and after ANALYZE: no statement of
// a batch costs more for the statistics.
TEST_F(StatisticsTest, FoldsCostTheSameWithStatistics) {
    auto seed = [&] {
        Exec("INSERT INTO so_stats_trigger_guard DEFAULT VALUES");
        Exec("DELETE FROM so_stats");
        Exec("DELETE FROM so_stats_buckets");
        Exec("DELETE FROM so_stats_hour_buckets");
        Exec("DELETE FROM so_stats_trigger_guard");
        for (const char* kind : {"so_accounts", "so_domains", "so_sender_emails", "so_scripts"}) {
            Exec(std::string("DELETE FROM ") + kind + "_stat_hourly");
            Exec(std::string("DELETE FROM ") + kind + "_stat_daily");
        }
        Grow(20000);
    };
    auto fold = [&] {
        Recorder::Instance().Start();
        SV_EXPECT_OK(aggregator::RunDailyAggregation(Ctx()));
        auto ran = Recorder::Instance().Stop();
        EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "0");
        return ran;
    };
    seed();
    const auto freshRun = fold();
    const auto fresh = MostSteps(freshRun);
    std::map<std::string, std::string> freshPlans;
    for (const auto& r : freshRun) {
        if (IsQuery(r.sql)) freshPlans[r.sql] = Plan(r.expanded);
    }
    ASSERT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0");
    seed();
    Exec("PRAGMA analysis_limit = 400; PRAGMA optimize");
    ASSERT_NE(One("SELECT count(*) FROM sqlite_stat1 WHERE tbl = 'so_stats'"), "0");
    const auto optimized = fold();
    seed();
    Exec("ANALYZE");
    const auto analysed = fold();
    for (const auto* run : {&optimized, &analysed}) {
        const char* how = run == &optimized ? "optimized" : "analysed";
        for (const auto& [sql, steps] : MostSteps(*run)) {
            SCOPED_TRACE(std::string(how) + ": " + sql);
            ASSERT_TRUE(fresh.contains(sql));
            EXPECT_LE(steps, fresh.at(sql) * 3 / 2 + 30) << "fresh " << fresh.at(sql);
        }
        for (const auto& r : *run) {
            if (IsQuery(r.sql) && r.steps > fresh.at(r.sql)) {
                EXPECT_EQ(Plan(r.expanded), freshPlans.at(r.sql)) << how << ": " << r.expanded;
            }
        }
    }
}

}  // namespace
}  // namespace sv::models::am
