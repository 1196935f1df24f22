// The server defaults of the account settings: the table's reader and writer, the cache, and its first use.
#include "models/account_defaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/panic.h"
#include "models/errors.h"
#include "models/models_testing.h"
#include "sentry/fake_collector.h"
#include "sentry/hub.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Exec;
using testing::Rows;
using Settings = std::vector<AccountDefaultSetting>;
using Strings = std::vector<std::string>;

// Fixture on the models' test database. The tests count on its starting rows (limit_bytes
// 104857600, releases_limit 5, incoming_filtration_enabled 1) and on log_, which captures what the
// caches log.
class AccountDefaults : public testing::ModelsDB {
protected:
    // A cache of its own, logging into the capture.
    std::unique_ptr<WTCAccountDefaultSettings> Fresh() {
        // The component field is bound to the logger here, so it precedes the values in each line
        // the cache logs; the update test matches that order.
        auto w = std::make_unique<WTCAccountDefaultSettings>(
            log::Instance().With({log::String("component", "accountDefaults")}));
        // A newly built cache holds zeros until its first successful sync, so the load belongs to
        // the set-up.
        SV_EXPECT_OK(w->sync());
        return w;
    }
    // Each row comes back as its columns joined by '|'. The order is alphabetical, unlike the
    // fixed order of GetAll, so the two expectations list the same settings differently.
    static Strings Stored() { return Rows("SELECT setting, int_value FROM account_default_settings ORDER BY setting"); }
    // The table without its checks, so that it can hold rows the service never writes.
    static void Unchecked() {
        // The rows go with the table: a test that calls this starts from an empty one and inserts
        // what it needs.
        Exec("DROP TABLE account_default_settings");
        Exec("CREATE TABLE account_default_settings (setting TEXT, int_value INTEGER, timestamp INT)");
    }
};

TEST_F(AccountDefaults, LoadedValuesInFixedOrder) {
    auto& w = CachedAccountDefaults();
    EXPECT_EQ(w.GetAll(),
              (Settings{{"limit_bytes", 104857600}, {"releases_limit", 5}, {"incoming_filtration_enabled", 1}}));
    EXPECT_EQ(w.LimitBytes(), 104857600);
    EXPECT_EQ(w.ReleasesLimit(), 5);
    EXPECT_EQ(w.IncomingFiltrationEnabled(), 1);
}

TEST_F(AccountDefaults, UpdateWritesThroughAndKeepsTheCallersList) {
    auto fresh = Fresh();
    auto& w = *fresh;
    // A partial list: the two settings it leaves out must keep their values in the cache and in
    // the table.
    AccountDefaultSettings request{{{"releases_limit", 9}}};
    SV_ASSERT_OK(w.Update(request));
    // The caller's list still has its single entry, although the cache and the log line below
    // cover all three settings.
    EXPECT_EQ(request.Settings, (Settings{{"releases_limit", 9}}));
    EXPECT_EQ(w.GetAll(),
              (Settings{{"limit_bytes", 104857600}, {"releases_limit", 9}, {"incoming_filtration_enabled", 1}}));
    EXPECT_EQ(Stored(), (Strings{"incoming_filtration_enabled|1", "limit_bytes|104857600", "releases_limit|9"}));
    const auto lines = log_.WithMessage("default settings were updated");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("component": "accountDefaults", "limit_bytes": 104857600, "releases_limit": 9, )"
                            R"("incoming_filtration_enabled": 1)"),
              std::string::npos)
        << lines[0];

    // The same name twice: the later value.
    SV_ASSERT_OK(w.Update({{{"releases_limit", 2}, {"limit_bytes", 7}, {"releases_limit", 3}}}));
    // Entries apply in list order: releases_limit becomes 2, then limit_bytes 7, then
    // releases_limit 3. The cache and the table must agree on the last value.
    EXPECT_EQ(w.ReleasesLimit(), 3);
    EXPECT_EQ(w.LimitBytes(), 7);
    EXPECT_EQ(Stored(), (Strings{"incoming_filtration_enabled|1", "limit_bytes|7", "releases_limit|3"}));
}

TEST_F(AccountDefaults, FailedUpdateWritesNothing) {
    auto fresh = Fresh();
    auto& w = *fresh;
    auto st = w.Update({});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrSettingsAreEmpty()));
    EXPECT_EQ(st.error().Text(), "settings are empty");

    // With this row gone, the update below succeeds on its first entry and finds nothing to change
    // for its second, so it fails halfway.
    Exec("DELETE FROM account_default_settings WHERE setting = 'incoming_filtration_enabled'");
    st = w.Update({{{"limit_bytes", 1}, {"incoming_filtration_enabled", 0}}});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "update setting failed: setting was not found: sql: no rows in result set (incoming_filtration_enabled)");
    // limit_bytes is not 1: the write made before the failure was undone with it. The cache keeps
    // its old value too, since it may change only when the whole update succeeds.
    EXPECT_EQ(Stored(), (Strings{"limit_bytes|104857600", "releases_limit|5"}));
    EXPECT_EQ(w.LimitBytes(), 104857600);
    EXPECT_FALSE(log_.Has("default settings were updated"));
}

TEST_F(AccountDefaults, SyncKeepsValuesWithoutRowsAndSkipsUnknownNames) {
    Exec("DELETE FROM account_default_settings WHERE setting = 'incoming_filtration_enabled'");
    WTCAccountDefaultSettings w(log::Instance());
    SV_ASSERT_OK(w.sync());
    EXPECT_EQ(w.LimitBytes(), 104857600);
    EXPECT_EQ(w.ReleasesLimit(), 5);
    // There was no row to load, so this is the initial zero and not a stored value.
    EXPECT_EQ(w.IncomingFiltrationEnabled(), 0);

    Unchecked();
    Exec("INSERT INTO account_default_settings (setting, int_value) VALUES ('limit_bytes', 1), ('other', 2)");
    // The second sync runs on the same cache: limit_bytes has a row and becomes 1, while
    // releases_limit has none and keeps the 5 of the first sync.
    SV_ASSERT_OK(w.sync());
    EXPECT_EQ(w.LimitBytes(), 1);
    EXPECT_EQ(w.ReleasesLimit(), 5);
    const auto lines = log_.WithMessage("unsupported account setting, skip");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("settingName": "other")"), std::string::npos) << lines[0];
}

TEST_F(AccountDefaults, BadRowsAreSkippedAndAtMostFiveReported) {
    Unchecked();
    // SQLite keeps 'x' as text even in an INTEGER column, so reading it as a number fails. Six bad
    // rows stand between two good ones: one more than the error reports, with a good row after
    // them to show that reading goes on past the limit.
    Exec(
        "INSERT INTO account_default_settings (setting, int_value) VALUES ('limit_bytes', 10), "
        "('releases_limit', 'x'), ('releases_limit', 'x'), ('releases_limit', 'x'), ('releases_limit', 'x'), "
        "('releases_limit', 'x'), ('releases_limit', 'x'), ('releases_limit', 4)");
    AccountDefaultSettings all;
    auto st = all.selectAll(testing::Ctx(), nullptr);
    ASSERT_FALSE(st.has_value());
    const std::string one =
        "scan failed: sql: Scan error on column index 1, name \"int_value\": converting driver.Value type string "
        "(\"x\") to a int64: invalid syntax";
    EXPECT_EQ(st.error().Text(), one + ";" + one + ";" + one + ";" + one + ";" + one);
    // The list is filled even though the call returns an error: 10 from the first row and 4 from
    // the last.
    EXPECT_EQ(all.Settings, (Settings{{"limit_bytes", 10}, {"releases_limit", 4}}));

    WTCAccountDefaultSettings w(log::Instance());
    // For the cache, one bad row fails the whole load, so the readable 10 and 4 are not taken over
    // either.
    st = w.sync();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "failed to select all account defaults: " + one + ";" + one + ";" + one + ";" + one + ";" + one);
    EXPECT_EQ(w.LimitBytes(), 0);  // a failed load changes nothing
}

TEST_F(AccountDefaults, JSONForms) {
    AccountDefaultSettings s;
    SV_ASSERT_OK(
        base::json::Unmarshal(R"({"Settings":[{"setting":"limit_bytes","INT_VALUE":-1},{"setting":"x"}]})", s));
    // Keys match whatever their case, and an entry without a value gets 0. Writing gives the
    // lower-case names back.
    EXPECT_EQ(s.Settings, (Settings{{"limit_bytes", -1}, {"x", 0}}));
    EXPECT_EQ(base::json::Marshal(s).value(),
              R"({"settings":[{"setting":"limit_bytes","int_value":-1},{"setting":"x","int_value":0}]})");
    // The value is an integer, so a fraction is an error and is not rounded.
    EXPECT_FALSE(base::json::Unmarshal(R"({"settings":[{"int_value":1.5}]})", s).has_value());
    EXPECT_TRUE((AccountDefaultSetting{"incoming_filtration_enabled", 0}).IsSupported());
    // Unlike the JSON keys, setting names are compared with their case.
    EXPECT_FALSE((AccountDefaultSetting{"Limit_bytes", 0}).IsSupported());
}

TEST_F(AccountDefaults, ConcurrentFirstCallersShareOneLoad) {
    // A slot of its own is still unused, whatever other tests did with the shared cache.
    detail::AccountDefaultsSlot slot;
    std::vector<std::thread> threads;
    std::vector<WTCAccountDefaultSettings*> got(8, nullptr);
    std::atomic<int> ready{0};
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until all eight are there, so that the first
            // calls overlap. Each writes only its own element of got, which is sized beforehand
            // and needs no lock.
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(got.size())) std::this_thread::yield();
            got[i] = &detail::CachedAccountDefaultsIn(slot, 10, std::chrono::milliseconds(0));
        });
    }
    for (auto& t : threads) t.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(got[0]->LimitBytes(), 104857600);
    const auto lines = log_.WithMessage("default settings has been initialized");
    // One line for eight callers: the load ran once and the others took its result.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"({"component": "accountDefaults", "limit_bytes": 104857600, "releases_limit": 5, )"
                            R"("incoming_filtration_enabled": 1})"),
              std::string::npos)
        << lines[0];
}

TEST_F(AccountDefaults, FirstUseThatNeverLoadsPanicsOnceAndReportsEachAttempt) {
    sv::testing::FakeCollector collector;
    sentry::ClientOptions o;
    o.dsn = collector.Dsn();
    auto client = sentry::Client::New(std::move(o));
    SV_ASSERT_OK(client);
    sentry::CurrentHub()->BindClient(*client);
    // Without the table every sync fails, so the first call uses up all ten attempts.
    Exec("DROP TABLE account_default_settings");

    detail::AccountDefaultsSlot slot;
    EXPECT_THROW(detail::CachedAccountDefaultsIn(slot, 10, std::chrono::milliseconds(0)), base::Panic);
    // Spent: later callers get the instance as it is, without a new attempt.
    auto& w = detail::CachedAccountDefaultsIn(slot, 10, std::chrono::milliseconds(0));
    // The zeros of a cache that never loaded. A second panic would have failed the test at the
    // call above, which nothing catches.
    EXPECT_EQ(w.GetAll(), (Settings{{"limit_bytes", 0}, {"releases_limit", 0}, {"incoming_filtration_enabled", 0}}));

    // The events must be delivered while the client is still bound. The result is checked only
    // after unbinding, so the hub does not keep a client that reports to this test's local
    // collector.
    const bool flushed = sentry::CurrentHub()->Flush(std::chrono::seconds(10));
    sentry::CurrentHub()->BindClient(nullptr);
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(collector.WaitFor(10));
    // One event per attempt: neither the panic nor the second call, made before the flush, adds an
    // eleventh.
    EXPECT_EQ(collector.Requests().size(), 10u);

    const auto failures = log_.WithMessage("failed to sync account default settings");
    ASSERT_EQ(failures.size(), 10u);
    for (size_t i = 0; i < failures.size(); ++i) {
        EXPECT_NE(failures[i].find("\tERROR\t"), std::string::npos) << failures[i];
        // Attempts are numbered from 1, so the line at index 0 says 1 and the last says 10.
        EXPECT_NE(failures[i].find(fmt::format(R"("attempt": {}, "error": "failed to select all account defaults: )"
                                               R"(no such table: account_default_settings")",
                                               i + 1)),
                  std::string::npos)
            << failures[i];
    }
    const auto panic = log_.WithMessage("failed to sync account defaults");
    // Two calls but one panic line, as only the call that made the attempts panics.
    ASSERT_EQ(panic.size(), 1u);
    EXPECT_NE(panic[0].find("\tPANIC\t"), std::string::npos) << panic[0];
    EXPECT_FALSE(log_.Has("default settings has been initialized"));
}

}  // namespace
}  // namespace sv::models
