// The cached server-wide limits: the load with its retries, reads and updates.
#include "models/am/serverlimits/server_limits.h"

#include "base/panic.h"
#include "models/am/am_fixture.h"
#include "models/am/proxy/proxy.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using constants::LimitMode;
using constants::SoType;
using serverlimits::CachedInstance;
using serverlimits::ServerLimits;

// Checks the limits object that the process shares: the first successful CachedInstance call loads
// row 0, and later calls return the same object without reading the table again. The load tests
// therefore prepare the row, the pause hook or the closed database before that first call. A
// failed attempt is logged, reported and followed by a pause, and the tenth one ends in a panic.
// Updates go the other way, to the row first and to the cached copy only once the commit has
// succeeded.
class ServerLimitsTest : public testing::AMFixture {};

TEST_F(ServerLimitsTest, LoadsRowZeroOnceAndAnswersPerKind) {
    // After the mode the arguments are account, domain, sender email and script. ServerLimits
    // takes script before sender email, so 33 and 44 change places in the expected value.
    SetServerLimits(2, 11, 22, 33, 44);
    auto& limits = CachedInstance();
    EXPECT_EQ(&limits, &CachedInstance());
    EXPECT_EQ(limits.GetServerLimits(), (ServerLimits{LimitMode::ByRecipients, 11, 22, 44, 33}));
    EXPECT_EQ(limits.GetLimitMode(), LimitMode::ByRecipients);
    // Kinds outside 1 to 4 give a limit of 0, not an error. The four distinct values would expose
    // a mix-up of sender email (3) and script (4).
    const std::vector<std::pair<uint64_t, int64_t>> perKind = {{0, 0}, {1, 11}, {2, 22}, {3, 33}, {4, 44}, {5, 0}};
    for (const auto& [kind, want] : perKind) EXPECT_EQ(limits.GetServerLimitForSO(SoType{kind}), want) << kind;

    auto init = LogFields("default settings has been initialized");
    ASSERT_EQ(init.size(), 1u);
    // Comparing the whole dump pins the names, order and number format of the fields, so
    // reordering them fails here too.
    EXPECT_EQ(init[0].dump(),
              R"({"component":"serverSettings","senderEmailLimit":33,"domainLimit":22,"accountLimit":11,)"
              R"("scriptLimit":44,"limitMode":2})");
    // Never reloaded: a change of the row by anything else is seen after a restart.
    Exec("UPDATE so_server_settings SET account_limit = 99");
    EXPECT_EQ(CachedInstance().GetServerLimitForSO(SoType::Account), 11);
}

TEST_F(ServerLimitsTest, RowReadableAtTheThirdAttempt) {
    // A missing row counts as a failed attempt and is retried like other load errors.
    Exec("DELETE FROM so_server_settings");
    std::vector<int> pauses;
    // The hook receives the number of the attempt that has just failed. Attempts 1 and 2 find no
    // row, the second pause inserts it, and attempt 3 loads it, so the pauses are 1 and 2 with
    // none after the success.
    serverlimits::SetPauseForTesting([&](int attempt) {
        pauses.push_back(attempt);
        if (attempt == 2)
            Exec(
                "INSERT INTO so_server_settings (id, account_limit, domain_limit, sender_email_limit, "
                "script_limit, limit_mode) VALUES (0, 1, 2, 3, 4, 1)");
    });
    EXPECT_EQ(CachedInstance().GetServerLimits(), (ServerLimits{LimitMode::BySender, 1, 2, 4, 3}));
    EXPECT_EQ(pauses, (std::vector<int>{1, 2}));

    auto failures = LogFields("failed to sync server settings");
    ASSERT_EQ(failures.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failures[i]["attempt"], i + 1);
        EXPECT_EQ(failures[i]["error"], "failed to get default server settings: sql: no rows in result set");
    }
    // Each failed attempt makes its own report, even though the load succeeds in the end.
    EXPECT_EQ(ReportTexts(),
              (std::vector<std::string>{"[] failed to get default server settings: sql: no rows in result set",
                                        "[] failed to get default server settings: sql: no rows in result set"}));
    auto msgs = LogMessages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "default settings has been initialized"), 1);
}

TEST_F(ServerLimitsTest, TenFailuresPanicAndTheNextCallLoadsAgain) {
    Exec("DELETE FROM so_server_settings");
    int pauses = 0;
    serverlimits::SetPauseForTesting([&](int) { ++pauses; });
    EXPECT_THROW(CachedInstance(), base::Panic);
    // The pause also follows the last failure, hence 10 and not 9.
    EXPECT_EQ(pauses, 10);
    EXPECT_EQ(LogFields("failed to sync server settings").size(), 10u);
    auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    // The panic writes its own line after those of the ten attempts.
    EXPECT_EQ(lines.back().msg, "failed to sync server");
    EXPECT_EQ(lines.back().level, "PANIC");

    Exec(
        "INSERT INTO so_server_settings (id, account_limit, domain_limit, sender_email_limit, script_limit, "
        "limit_mode) VALUES (0, 5, 5, 5, 5, 2)");
    // The panic leaves no half-loaded instance behind: this call loads from the start and succeeds
    // at once, so the pause count stays at 10.
    EXPECT_EQ(CachedInstance().GetLimitMode(), LimitMode::ByRecipients);
    EXPECT_EQ(CachedInstance().GetServerLimitForSO(SoType::Script), 5);
    EXPECT_EQ(pauses, 10);
}

TEST_F(ServerLimitsTest, LoadThatCannotBeginNamesTheTransaction) {
    db::Close();
    EXPECT_THROW(CachedInstance(), base::Panic);
    auto failures = LogFields("failed to sync server settings");
    // A transaction that can't begin goes through the same ten attempts as a missing row.
    ASSERT_EQ(failures.size(), 10u);
    EXPECT_EQ(failures[9]["attempt"], 10);
    EXPECT_EQ(failures[9]["error"], "faield to start transaction: sql: database is closed");
    EXPECT_EQ(Reports().size(), 10u);
}

TEST_F(ServerLimitsTest, ConcurrentFirstCallersShareOneLoad) {
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 4; ++i) {
        // Each thread only compares its own two calls. That the threads share one load is shown by
        // the single log line checked after the joins.
        threads.emplace_back([&] {
            if (&CachedInstance() == &CachedInstance()) ++same;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 4);
    EXPECT_EQ(LogFields("default settings has been initialized").size(), 1u);
}

TEST_F(ServerLimitsTest, UpdateStoresAndCaches) {
    struct Case {
        int64_t mode;
        int64_t stored;
    };
    // Modes other than 1 and 2 are stored as 1, so both 0 and 3 become 1.
    for (const auto& c : std::vector<Case>{{0, 1}, {3, 1}, {1, 1}, {2, 2}}) {
        SCOPED_TRACE(c.mode);
        ClearLog();
        SV_ASSERT_OK(CachedInstance().UpdateServerLimits(Ctx(), ServerLimits{LimitMode{c.mode}, 1, 2, 3, 4}));
        // Columns in the table's order: account, domain, sender_email, script.
        EXPECT_EQ(One("SELECT account_limit, domain_limit, sender_email_limit, script_limit, limit_mode "
                      "FROM so_server_settings WHERE id = 0"),
                  "1|2|4|3|" + std::to_string(c.stored));
        // The cache holds the mode as stored, not as passed: an update with 3 reads back as 1.
        EXPECT_EQ(CachedInstance().GetServerLimits(), (ServerLimits{LimitMode{c.stored}, 1, 2, 3, 4}));
        // The fallback is logged only when the mode was replaced, not when the caller asked for 1.
        EXPECT_EQ(LogFields("using LimitModeBySender").size(), c.mode == 1 || c.mode == 2 ? 0u : 1u);
        auto updated = LogFields("default settings were updated");
        ASSERT_EQ(updated.size(), 1u);
        EXPECT_EQ(updated[0]["limitMode"], c.stored);
        EXPECT_EQ(updated[0]["senderEmailLimit"], 4);
    }
}

TEST_F(ServerLimitsTest, FailedUpdatesKeepRowAndCache) {
    // A copy taken by value, so a later change of the cached limits can't alter it.
    const ServerLimits before = CachedInstance().GetServerLimits();
    // The UPDATE itself succeeds and the commit fails, which shows that the cache must not change
    // before the commit.
    FailCommitAfter("AFTER UPDATE ON so_server_settings");
    auto st = CachedInstance().UpdateServerLimits(Ctx(), ServerLimits{LimitMode::ByRecipients, 7, 7, 7, 7});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to commit new server settings: FOREIGN KEY constraint failed");
    EXPECT_EQ(CachedInstance().GetServerLimits(), before);
    EXPECT_EQ(One("SELECT account_limit, limit_mode FROM so_server_settings"), "0|1");
    DropTrigger("test_fail_commit");

    RaiseOn("no_update", "BEFORE UPDATE ON so_server_settings", "read only");
    st = CachedInstance().UpdateServerLimits(Ctx(), ServerLimits{LimitMode::ByRecipients, 7, 7, 7, 7});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "query to update server settings failed: read only");
    EXPECT_EQ(CachedInstance().GetServerLimits(), before);

    auto [ctx, cancel] = base::WithCancel(Ctx());
    // Cancelled before the call, so the error carries a different prefix from a failed query or
    // commit.
    cancel();
    st = CachedInstance().UpdateServerLimits(ctx, ServerLimits{LimitMode::ByRecipients, 7, 7, 7, 7});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to update server settings: context canceled");
    // The cause stays reachable through the added text, so callers can test for cancellation
    // without comparing strings.
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace sv::models::am
