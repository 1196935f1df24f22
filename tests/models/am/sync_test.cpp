// The one-off repair of script statistics.
#include "models/am/sync/sync.h"

#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using sync::removeScriptStatAsOf;

// Seeds one script and its account so that a repair run has rows to remove and rows it must leave
// alone. The script gets two raw stat rows, one hourly row and one daily row; the account gets one
// raw and one daily row. Tests call removeScriptStatAsOf and compare Counts() with this starting
// state.
class SyncTest : public testing::AMFixture {
protected:
    void SetUp() override {
        AMFixture::SetUp();
        config::Instance().Logger.Level = "debug";
        acc_ = SeedAccount("acme");
        scr_ = SeedScript(acc_, "m.php");
        SeedStat(acc_, 100, 1, 0);
        SeedStat(scr_, 100, 1, 0);
        SeedStat(scr_, 200, 0, 1);
        SeedHourly("so_scripts", scr_, "2024-05-01 10:00:00", 1, 0, 1, 0);
        SeedDaily("so_scripts", scr_, "2024-05-01", 1, 0, 1, 0);
        SeedDaily("so_accounts", acc_, "2024-05-01", 1, 0, 1, 0);
    }
    // The result is one row joined with '|': raw stats of the script, raw stats in total, script
    // hourly, script daily, account daily, markers in so_sync, scripts. Freshly seeded it reads
    // 2|3|1|1|1|0|1. After a full repair it reads 0|1|0|0|1|1|1, so the account's statistics and
    // the script itself stay.
    std::string Counts() {
        return One("SELECT (SELECT count(*) FROM so_stats WHERE so_id = '" + scr_ +
                   "'), (SELECT count(*) FROM so_stats), (SELECT count(*) FROM so_scripts_stat_hourly), "
                   "(SELECT count(*) FROM so_scripts_stat_daily), (SELECT count(*) FROM so_accounts_stat_daily), "
                   "(SELECT count(*) FROM so_sync), (SELECT count(*) FROM so_scripts)");
    }
    std::string acc_, scr_;
};

TEST_F(SyncTest, VersionGuardAndMarker) {
    // The skipped run must leave no marker either, or the next call in this test would stop at
    // "already finished".
    SV_ASSERT_OK(removeScriptStatAsOf(Ctx(), false, "2.0.2-1"));
    EXPECT_EQ(LogFields("RemoveInconsistentScriptsStat: nothing to run for current SV version").at(0).dump(),
              R"({"version":"2.0.2-1"})");
    EXPECT_EQ(Counts(), "2|3|1|1|1|0|1");

    // Text comparison: 1.10.0-1 sorts before 1.5.3-1.
    ClearLog();
    // The third character decides: '1' is less than '5', so this version counts as older and the
    // repair runs without force.
    SV_ASSERT_OK(removeScriptStatAsOf(Ctx(), false, "1.10.0-1"));
    EXPECT_EQ(Counts(), "0|1|0|0|1|1|1");
    EXPECT_EQ(One("SELECT action_name FROM so_sync"), "remove_script_stat_pre_1.5.3");
    std::vector<std::string> ops;
    // Each statement logs its own "operation result" entry, and the vector keeps their order, with
    // the marker insert last. The 2 for so_stats is the script's rows at times 100 and 200.
    for (const auto& f : LogFields("operation result")) {
        EXPECT_EQ(f["operation"], "remove_script_stat_pre_1.5.3");
        ops.push_back(f["tableName"].get<std::string>() + "=" + std::to_string(f["rowsAffected"].get<int64_t>()));
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"so_stats=2", "so_scripts_stat_hourly=1", "so_scripts_stat_daily=1",
                                             "so_sync=1"}));

    // With the marker stored, neither an unforced run nor force reopens the repair.
    for (auto [version, force] : std::vector<std::pair<std::string, bool>>{{"1.5.3-1", false}, {"2.0.2-1", true}}) {
        ClearLog();
        SeedStat(scr_, 300, 1, 0);
        SV_ASSERT_OK(removeScriptStatAsOf(Ctx(), force, version));
        EXPECT_EQ(LogMessages(), std::vector<std::string>{"RemoveInconsistentScriptsStat: already finished"});
        EXPECT_EQ(One("SELECT count(*) FROM so_stats WHERE so_id = ?", {scr_}), "1");
        // Removes the surviving row so that the next pass again expects a count of exactly 1.
        Exec("DELETE FROM so_stats WHERE so_id = ?", {scr_});
    }
}

TEST_F(SyncTest, ForcedOnANewVersion) {
    // The same version without force is turned away in VersionGuardAndMarker; force skips that
    // guard but still writes the marker.
    SV_ASSERT_OK(removeScriptStatAsOf(Ctx(), true, "2.0.2-1"));
    EXPECT_EQ(Counts(), "0|1|0|0|1|1|1");
}

TEST_F(SyncTest, FailingStatementIsCollectedAndTheRestCommitted) {
    // Only the daily delete is blocked, so that row remains while the other deletes and the marker
    // are kept: 0|1|0|1|1|1|1.
    RaiseOn("no_daily", "BEFORE DELETE ON so_scripts_stat_daily", "daily broken");
    auto st = removeScriptStatAsOf(Ctx(), true, "2.0.2-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "remove_script_stat_pre_1.5.3 failed with: remove_script_stat_pre_1.5.3 failed for "
              "so_scripts_stat_daily: daily broken");
    EXPECT_EQ(Counts(), "0|1|0|1|1|1|1");
    ClearLog();
    // The trigger is still in place, yet the call succeeds: the marker stored by the failed run
    // ends it before any delete, and the daily row is not retried.
    SV_ASSERT_OK(removeScriptStatAsOf(Ctx(), true, "2.0.2-1"));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"RemoveInconsistentScriptsStat: already finished"});
}

TEST_F(SyncTest, MarkerQueryAndBeginFailures) {
    // Makes the marker lookup itself fail. It has to be renamed back before Counts(), which also
    // reads so_sync.
    Exec("ALTER TABLE so_sync RENAME TO so_sync_gone");
    auto st = removeScriptStatAsOf(Ctx(), true, "1.0.0-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "failed to determine wether remove_script_stat_pre_1.5.3 run or not: no such table: so_sync");
    Exec("ALTER TABLE so_sync_gone RENAME TO so_sync");

    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancel();
    st = removeScriptStatAsOf(ctx, true, "1.0.0-1");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Text();
    // Covers both failures above: neither the failed lookup nor the cancelled context removed a
    // row or wrote a marker.
    EXPECT_EQ(Counts(), "2|3|1|1|1|0|1");
}

}  // namespace
}  // namespace sv::models::am
