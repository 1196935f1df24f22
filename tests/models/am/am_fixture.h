#pragma once
// The activity-monitor model on real files: a temporary storage root with both databases migrated by the real
// runner and one connection each (the default, so a nested call on the one connection shows), the model's clock
// fixed on demand, the process singletons reset, and the log and the error reports captured.
//
//   class MyTest : public sv::models::am::testing::AMFixture {};
//   TEST_F(MyTest, X) {
//       SetNow(Utc(2024, 5, 1, 14, 35, 0));
//       auto acc = SeedAccount("acme");
//       SeedStat(acc, NowUnix() - 10, 1, 0);
//       EXPECT_EQ(Rows("SELECT ham_count FROM so_stats"), std::vector<std::string>{"1"});
//       EXPECT_EQ(LogFields("default settings has been initialized").size(), 1u);
//   }
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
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
#include "models/am/clock.h"
#include "models/am/init.h"
#include "models/am/sender_object.h"
#include "models/am/serverlimits/server_limits.h"
#include "models/am/so_cache.h"
#include "sentry/test_sink.h"
#include "testing/rows.h"
#include "testing/status.h"

namespace sv::models::am::testing {

// Every SQL statement that any connection opened from now on starts, while recording is on (sqlite3_trace_v2,
// installed on each new connection through an auto-extension).
class StatementLog {
public:
    static StatementLog& Instance() {
        static auto* l = new StatementLog;
        return *l;
    }

    // Must run before the connections open.
    void Install() {
        static std::once_flag once;
        std::call_once(once, [] {
            sqlite3_auto_extension(
                reinterpret_cast<void (*)(void)>(+[](sqlite3* db, const char**, const sqlite3_api_routines*) -> int {
                    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementLog::onTrace, nullptr);
                    std::lock_guard lock(Instance().mu_);
                    for (const auto& hook : Instance().connectionHooks_) hook(db);
                    return SQLITE_OK;
                }));
        });
    }

    void Start() {
        std::lock_guard lock(mu_);
        statements_.clear();
        recording_ = true;
    }
    std::vector<std::string> Stop() {
        std::lock_guard lock(mu_);
        recording_ = false;
        return std::move(statements_);
    }

    // Runs on every connection opened from now on (e.g. an update hook).
    void AddConnectionHook(std::function<void(sqlite3*)> hook) {
        std::lock_guard lock(mu_);
        connectionHooks_.push_back(std::move(hook));
    }
    void ClearConnectionHooks() {
        std::lock_guard lock(mu_);
        connectionHooks_.clear();
    }

private:
    static int onTrace(unsigned, void*, void*, void* x) {
        const char* sql = static_cast<const char*>(x);
        if (sql == nullptr || std::string_view(sql).starts_with("--")) return 0;  // trigger bodies
        StatementLog& l = Instance();
        std::lock_guard lock(l.mu_);
        if (l.recording_) l.statements_.emplace_back(sql);
        return 0;
    }

    std::mutex mu_;
    bool recording_ = false;
    std::vector<std::string> statements_;
    std::vector<std::function<void(sqlite3*)>> connectionHooks_;
};

// An instant given as UTC fields.
inline SysTime Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

inline int64_t UnixOf(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

class AMFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-am-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        logPath_ = dir_ + "/log.txt";
        log::InitLogger("debug", false, {logPath_});

        auto& cfg = config::Instance();
        savedConfig_ = cfg;
        cfg.Storage.RootDir = dir_ + "/root";
        cfg.Storage.QuarantineIndexName = "quarantine.db";
        cfg.Storage.ActivityMonitorIndexName = "am.db";
        cfg.Storage.MaxConnections = 0;
        cfg.SenderObject.CacheEnabled = false;

        StatementLog::Instance().Install();
        InitDatabases();

        Init();
        ResetStateForTesting();
        serverlimits::ResetForTesting();
        serverlimits::SetPauseForTesting([](int) {});
        sink_ = std::make_unique<sentry::TestSink>();
    }

    void TearDown() override {
        sink_.reset();
        (void)StatementLog::Instance().Stop();
        StatementLog::Instance().ClearConnectionHooks();
        db::Close();
        ResetStateForTesting();
        serverlimits::ResetForTesting();
        config::Instance() = savedConfig_;
        log::InitLogger("info", false, {});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Opens and migrates both files of the storage root (the embedded sets unless given).
    void InitDatabases() {
        auto st = db::Init(config::Instance().Storage);
        SV_ASSERT_OK(st);
    }
    void InitDatabases(const db::MigrationSet& am, const db::MigrationSet& quarantine) {
        auto st = db::Init(config::Instance().Storage, am, quarantine);
        SV_ASSERT_OK(st);
    }

    static const base::Context& Ctx() {
        static const base::Context ctx = base::Context::Background();
        return ctx;
    }
    static db::DB& AM() { return db::AMDB(); }
    static db::DB& Q() { return db::QuarantineDB(); }

    // ---- SQL ----

    static void Exec(db::DB& d, std::string_view sql, const db::Args& args = {}) {
        auto r = d.Exec(Ctx(), sql, args);
        SV_ASSERT_OK(r) << sql;
    }
    static void Exec(std::string_view sql, const db::Args& args = {}) { Exec(AM(), sql, args); }

    // Every row as its columns joined by "|", NULL as "NULL", on d or on the activity monitor's database.
    static std::vector<std::string> Rows(db::DB& d, std::string_view sql, const db::Args& args = {}) {
        return sv::testing::Rows(d, sql, args);
    }
    static std::vector<std::string> Rows(std::string_view sql, const db::Args& args = {}) {
        return Rows(AM(), sql, args);
    }
    static std::string One(std::string_view sql, const db::Args& args = {}) {
        auto rows = Rows(sql, args);
        return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
    }

    // ---- seeding (limits -1 is the column default: the server default of the kind) ----

    static std::string SeedAccount(const std::string& name, int64_t limits = -1) {
        const std::string id = "acc-" + name;
        Exec("INSERT INTO so_accounts (id, account_name, limits) VALUES (?, ?, ?)", {id, name, limits});
        return id;
    }
    static std::string SeedDomain(const std::string& accountId, const std::string& name, int64_t limits = -1) {
        const std::string id = "dom-" + name;
        Exec("INSERT INTO so_domains (id, account_id, domain_name, limits) VALUES (?, ?, ?, ?)",
             {id, accountId, name, limits});
        return id;
    }
    static std::string SeedSenderEmail(const std::string& accountId, const std::string& domainId,
                                       const std::string& name, int64_t limits = -1) {
        const std::string id = "se-" + name;
        Exec("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) VALUES (?, ?, ?, ?, ?)",
             {id, accountId, domainId, name, limits});
        return id;
    }
    static std::string SeedScript(const std::string& accountId, const std::string& name, int64_t limits = -1) {
        const std::string id = "scr-" + accountId + "-" + name;
        Exec("INSERT INTO so_scripts (id, account_id, script_name, limits) VALUES (?, ?, ?, ?)",
             {id, accountId, name, limits});
        return id;
    }
    static void SeedStat(const std::string& soId, int64_t timestamp, int64_t ham, int64_t spam) {
        Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)",
             {soId, timestamp, ham, spam});
    }
    // kind: "so_accounts", "so_domains", "so_sender_emails" or "so_scripts"; key "YYYY-MM-DD" or
    // "YYYY-MM-DD HH:00:00".
    static void SeedDaily(const std::string& kind, const std::string& id, const std::string& day, int64_t hs,
                          int64_t ss, int64_t hr, int64_t sr) {
        Exec("INSERT INTO " + kind +
                 "_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, "
                 "spam_count_by_recipients) VALUES (?, ?, ?, ?, ?, ?)",
             {id, day, hs, ss, hr, sr});
    }
    static void SeedHourly(const std::string& kind, const std::string& id, const std::string& datetime, int64_t hs,
                           int64_t ss, int64_t hr, int64_t sr) {
        Exec("INSERT INTO " + kind +
                 "_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, ham_count_by_recipients, "
                 "spam_count_by_recipients) VALUES (?, ?, ?, ?, ?, ?)",
             {id, datetime, hs, ss, hr, sr});
    }
    static void SeedList(const std::string& soType, const std::string& name, int64_t listType) {
        Exec("INSERT INTO so_white_black_list (so_type, so_name, list_type) VALUES (?, ?, ?)",
             {soType, name, listType});
    }

    // Row 0 of so_server_settings, then a fresh server-limits singleton that loads it on first use.
    static void SetServerLimits(int64_t mode, int64_t account, int64_t domain, int64_t senderEmail, int64_t script) {
        Exec(
            "UPDATE so_server_settings SET limit_mode = ?, account_limit = ?, domain_limit = ?, "
            "sender_email_limit = ?, script_limit = ? WHERE id = 0",
            {mode, account, domain, senderEmail, script});
        serverlimits::ResetForTesting();
        serverlimits::SetPauseForTesting([](int) {});
    }

    // ---- faults ----

    // A trigger that aborts the statement with `message` (event e.g. "BEFORE INSERT ON so_stats", optional WHEN).
    static void RaiseOn(const std::string& name, const std::string& event, const std::string& message,
                        const std::string& when = "") {
        Exec("CREATE TRIGGER " + name + " " + event + (when.empty() ? "" : " WHEN " + when) +
             " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
    }
    static void DropTrigger(const std::string& name) { Exec("DROP TRIGGER " + name); }

    // Makes the next COMMIT after `event` (e.g. "AFTER UPDATE ON so_server_settings") fail with
    // "FOREIGN KEY constraint failed": the trigger leaves a deferred foreign-key violation behind.
    static void FailCommitAfter(const std::string& event) {
        Exec("CREATE TABLE IF NOT EXISTS test_fk_parent (id INTEGER PRIMARY KEY)");
        Exec(
            "CREATE TABLE IF NOT EXISTS test_fk_child (pid INTEGER REFERENCES test_fk_parent(id) "
            "DEFERRABLE INITIALLY DEFERRED)");
        Exec("CREATE TRIGGER test_fail_commit " + event + " BEGIN INSERT INTO test_fk_child VALUES (1); END");
        Exec("PRAGMA foreign_keys = ON");
    }

    // ---- clock ----

    static void SetNow(SysTime t) { SetNowForTesting(t); }

    // ---- log ----

    struct LogLine {
        std::string level;
        std::string msg;
        nlohmann::ordered_json fields;  // an empty object when the line has none
    };

    std::vector<LogLine> LogLines() const {
        log::Instance().Sync();
        std::ifstream in(logPath_);
        std::vector<LogLine> out;
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> parts;
            std::stringstream ss(line);
            for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
            if (parts.size() < 3) continue;
            LogLine l{parts[1], parts[2], nlohmann::ordered_json::object()};
            if (parts.size() > 3) l.fields = nlohmann::ordered_json::parse(parts[3], nullptr, false);
            out.push_back(std::move(l));
        }
        return out;
    }
    // The fields of every line with exactly this message.
    std::vector<nlohmann::ordered_json> LogFields(const std::string& msg) const {
        std::vector<nlohmann::ordered_json> out;
        for (auto& l : LogLines()) {
            if (l.msg == msg) out.push_back(l.fields);
        }
        return out;
    }
    std::vector<std::string> LogMessages() const {
        std::vector<std::string> out;
        for (auto& l : LogLines()) out.push_back(l.msg);
        return out;
    }
    // Forgets what was logged so far.
    void ClearLog() const {
        log::Instance().Sync();
        std::ofstream(logPath_, std::ios::trunc).close();
    }

    // ---- error reports ----

    std::vector<sentry::Event> Reports() const { return sink_->Events(); }
    // Each report as its fingerprint and its error's text: "[save] text".
    std::vector<std::string> ReportTexts() const {
        std::vector<std::string> out;
        for (const auto& ev : Reports()) {
            std::string fp;
            for (const auto& f : ev.fingerprint) fp += (fp.empty() ? "" : " ") + f;
            out.push_back("[" + fp + "] " + (ev.exception.empty() ? ev.message : ev.exception.back().value));
        }
        return out;
    }

    std::string dir_;
    std::string logPath_;
    config::QuarantineConfig savedConfig_;
    std::unique_ptr<sentry::TestSink> sink_;
};

}  // namespace sv::models::am::testing
