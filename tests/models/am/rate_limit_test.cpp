// The rate-limit decision, its record in so_rate_limited and limit changes.
#include "models/am/rate_limit.h"

#include <sqlite3.h>

#include "models/am/am_fixture.h"
#include "models/am/errors.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "models/am/typed_sender_object.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using constants::SoType;

// Seeds accounts, domains, sender emails, scripts and raw so_stats rows, then runs sender objects
// against them and compares the returned decision with so_rate_limited and the log. The decision
// tests set the server limits and the rows first, since RateLimited loads what it needs through
// Populate and then walks from the sending object up to its account. The UpdateLimit tests change
// a stored limit and check which so_rate_limited rows survive. The clock is pinned before a test
// starts, so timestamps taken from NowUnix() compare exactly.
class RateLimitTest : public testing::AMFixture {
protected:
    void SetUp() override {
        AMFixture::SetUp();
        // An hour back from 14:35 reaches into the previous clock hour, so a rolling hour and a
        // clock hour give different counts.
        SetNow(testing::Utc(2024, 5, 1, 14, 35, 0));
    }
};

TEST_F(RateLimitTest, Decision) {
    struct Case {
        std::string name;
        int64_t mode;
        // -1 takes the server default, which the loop sets to 0 for these objects, and 0 means no
        // limit.
        int64_t seLimit, domLimit, accLimit;  // stored
        int64_t seHam, domHam, accHam;        // ham_count of one raw row each, or rows in mode 1
        int64_t count;
        RateLimitResult want;
    };
    // An object is over its limit when the stored count plus the new message exceeds it: 10 + 1 >
    // 10 is limited, 9 + 1 = 10 is not. Mode 1 adds one per message even for 50 recipients, while
    // mode 2 adds the recipients, so 8 + 3 = 11 is over 10. An object with a positive limit of its
    // own ends the walk, so a parent that is over its limit does not count against it.
    const std::vector<Case> cases = {
        {"mode1 10 of 10", 1, 10, 0, 0, 10, 0, 0, 1, {true, {SoType::SenderEmail, "a@x.com"}}},
        {"mode1 9 of 10", 1, 10, 0, 0, 9, 0, 0, 1, {}},
        {"mode1 counts once whatever the recipients", 1, 10, 0, 0, 9, 0, 0, 50, {}},
        {"mode2 domain 8+3", 2, -1, 10, 0, 0, 8, 0, 3, {true, {SoType::Domain, "x.com"}}},
        {"mode2 domain 8+2", 2, -1, 10, 0, 0, 8, 0, 2, {}},
        {"limit 0 never the cause", 2, 0, 0, 0, 1000, 1000, 1000, 5, {}},
        {"account over", 1, -1, -1, 3, 0, 0, 3, 1, {true, {SoType::Account, "acme"}}},
        {"own sender limit shields parents", 1, 100, 1, 1, 5, 5, 5, 1, {}},
        {"own domain limit shields account", 1, -1, 100, 1, 0, 5, 5, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same names, so rows left from the case before would add to the
        // counts or leave a so_rate_limited row for the last check to find.
        Exec("DELETE FROM so_stats");
        Exec("DELETE FROM so_sender_emails");
        Exec("DELETE FROM so_domains");
        Exec("DELETE FROM so_accounts");
        Exec("DELETE FROM so_rate_limited");
        SetServerLimits(c.mode, 0, 0, 0, 0);
        const auto acc = SeedAccount("acme", c.accLimit);
        const auto dom = SeedDomain(acc, "x.com", c.domLimit);
        const auto se = SeedSenderEmail(acc, dom, "a@x.com", c.seLimit);
        for (auto [id, ham] : {std::pair{se, c.seHam}, {dom, c.domHam}, {acc, c.accHam}}) {
            if (c.mode == 1) {
                // Mode 1 counts rows, so a ham count of 10 has to become ten rows, one second
                // apart and well inside the hour. Mode 2 sums ham_count, so one row carries the
                // whole number.
                for (int64_t i = 0; i < ham; ++i) SeedStat(id, NowUnix() - 100 - i, 1, 0);
            } else if (ham > 0) {
                SeedStat(id, NowUnix() - 100, ham, 0);
            }
        }
        auto obj = NewSenderEmail("a@x.com", "x.com", "acme", c.count);
        auto r = obj->RateLimited(Ctx(), periodLastHour);
        SV_ASSERT_OK(r);
        EXPECT_EQ(*r, c.want);
        // A row is recorded exactly when the message is limited; a message let through must leave
        // the table empty.
        EXPECT_EQ(One("SELECT count(*) FROM so_rate_limited"), c.want.RateLimited ? "1" : "0");
    }
}

TEST_F(RateLimitTest, ScriptDecision) {
    SetServerLimits(1, 0, 0, 0, 0);
    const auto acc = SeedAccount("acme", 2);
    // The account is already over its limit of 2 with five rows, but the script's own limit of 100
    // decides first and the account is not consulted.
    const auto scr = SeedScript(acc, "mail.php", 100);
    for (int i = 0; i < 5; ++i) SeedStat(acc, NowUnix() - 10, 1, 0);
    auto own = NewScript("mail.php", "acme", 1);
    auto r = own->RateLimited(Ctx(), periodLastHour);
    SV_ASSERT_OK(r);
    EXPECT_FALSE(r->RateLimited);

    // With -1 the script falls back to the server default of 0, so the walk goes on to the
    // account: 5 + 1 > 2.
    Exec("UPDATE so_scripts SET limits = -1");
    auto deflt = NewScript("mail.php", "acme", 1);
    r = deflt->RateLimited(Ctx(), periodLastHour);
    SV_ASSERT_OK(r);
    EXPECT_EQ(*r, (RateLimitResult{true, {SoType::Account, "acme"}}));
    EXPECT_EQ(One("SELECT so_id FROM so_rate_limited"), acc);
    auto lines = LogFields("limit exceeded");
    ASSERT_EQ(lines.size(), 1u);
    // The log shows limits in force rather than stored ones, hence scriptLimit 0 for a stored -1.
    EXPECT_EQ(lines[0].dump(),
              R"({"scriptName":"mail.php","causeSo":"account","scriptLimit":0,"accountLimit":2,"Count":1})");
    (void)scr;
}

TEST_F(RateLimitTest, LimitExceededLogAndRecord) {
    SetServerLimits(2, 0, 0, 0, 0);
    const auto acc = SeedAccount("acme");
    const auto dom = SeedDomain(acc, "x.com");
    const auto se = SeedSenderEmail(acc, dom, "a@x.com", 5);
    const int64_t now = NowUnix();
    SeedStat(se, now - 3700, 1, 0);  // older than an hour
    SeedStat(se, now - 1800, 2, 0);
    SeedStat(se, now - 600, 1, 0);

    // The hour holds 2 + 1 = 3 recipients, and 3 + 3 = 6 is over the limit of 5. The row 3700
    // seconds back is left out of both the sum and the recorded time.
    auto obj = NewSenderEmail("a@x.com", "x.com", "acme", 3);
    auto r = obj->RateLimited(Ctx(), periodLastHour);
    SV_ASSERT_OK(r);
    EXPECT_EQ(*r, (RateLimitResult{true, {SoType::SenderEmail, "a@x.com"}}));
    auto lines = LogFields("limit exceeded");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].dump(),
              R"({"senderEmail":"a@x.com","domain":"x.com","account":"acme","causeSo":"sender_email",)"
              R"("senderLimit":5,"domainLimit":0,"accountLimit":0,"senderEmailMessages":3,"domainMessages":0,)"
              R"("accountMessages":0,"Count":3})");
    // The recorded time is that of the oldest raw row still inside the hour, not the time of the
    // decision.
    EXPECT_EQ(Rows("SELECT so_id, timestamp FROM so_rate_limited"),
              std::vector<std::string>{se + "|" + std::to_string(now - 1800)});

    // A second limited message later: still one row, its time recomputed.
    SetNow(testing::Utc(2024, 5, 1, 15, 20, 0));
    const int64_t later = NowUnix();
    // At 15:20 the hour starts at 14:20, so the row of 14:05 has dropped out and the one of 14:25
    // is now the oldest. The sum is 1 + 3, and 3 more recipients make 7 > 5.
    SeedStat(se, later - 900, 3, 0);
    auto again = NewSenderEmail("a@x.com", "x.com", "acme", 3);
    SV_ASSERT_OK(again->RateLimited(Ctx(), periodLastHour));
    EXPECT_EQ(Rows("SELECT so_id, timestamp FROM so_rate_limited"),
              std::vector<std::string>{se + "|" + std::to_string(now - 600)});

    // No raw row in the last hour: the current time.
    SetNow(testing::Utc(2024, 5, 2, 9, 0, 0));
    // With nothing counted in the hour, the message has to exceed the limit by itself: 6 > 5.
    auto fresh = NewSenderEmail("a@x.com", "x.com", "acme", 6);
    SV_ASSERT_OK(fresh->RateLimited(Ctx(), periodLastHour));
    EXPECT_EQ(One("SELECT timestamp FROM so_rate_limited"), std::to_string(NowUnix()));
    // Finding no row is a normal outcome here, so the fallback to the current time must not be
    // logged as a failure.
    EXPECT_TRUE(LogFields("failed to find timestamp of first rate limited object, going to use current time").empty());
}

TEST_F(RateLimitTest, FailedRecordStillLimits) {
    // The fourth argument is the default for sender emails. Nothing is seeded, so 0 + 2 > 1 limits
    // the message through that default.
    SetServerLimits(2, 0, 0, 1, 0);
    RaiseOn("no_rl", "BEFORE INSERT ON so_rate_limited", "rl broken");
    auto obj = NewSenderEmail("a@x.com", "x.com", "acme", 2);
    auto r = obj->RateLimited(Ctx(), periodLastHour);
    SV_ASSERT_OK(r);
    // The decision stands although its record could not be written; the insert error goes to the
    // log and not to the caller.
    EXPECT_TRUE(r->RateLimited);
    auto errs = LogFields("failed to update rate limited table for rate limited object");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["error"], "rl broken");
    EXPECT_EQ(errs[0]["causeSo"], "sender_email");
    EXPECT_EQ(One("SELECT count(*) FROM so_rate_limited"), "0");
}

TEST_F(RateLimitTest, PopulateFailureIsWrapped) {
    // No account exists yet, so Populate has to insert one and runs into the trigger. The failed
    // attempt leaves none behind, so the script below meets the same error.
    RaiseOn("no_acc", "BEFORE INSERT ON so_accounts", "acc broken");
    auto se = NewSenderEmail("a@x.com", "x.com", "acme", 1);
    auto r = se->RateLimited(Ctx(), periodLastHour);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("se populate failed: ")) << r.error().Text();
    auto s = NewScript("m.php", "acme", 1);
    auto rs = s->RateLimited(Ctx(), periodLastHour);
    ASSERT_FALSE(rs);
    EXPECT_TRUE(rs.error().Text().starts_with("script populate failed: ")) << rs.error().Text();
}

TEST_F(RateLimitTest, GetRateLimitedSoIds) {
    const int64_t now = NowUnix();
    // The bound is strict: a row exactly 3600 seconds old has already expired, and 3599 is the
    // oldest age still returned.
    Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES ('recent', ?), ('old', ?), ('edge', ?)",
         {now - 3599, now - 3601, now - 3600});
    auto tx = AM().Begin(Ctx());
    SV_ASSERT_OK(tx);
    auto ids = GetRateLimitedSoIds(Ctx(), *tx);
    SV_ASSERT_OK(ids);
    EXPECT_EQ(*ids, std::vector<std::string>{"recent"});
    SV_ASSERT_OK(tx->Commit());

    // Taking the table away makes the query itself fail, which must reach both the log and the
    // caller with the same text.
    Exec("ALTER TABLE so_rate_limited RENAME TO so_rl_gone");
    auto tx2 = AM().Begin(Ctx());
    SV_ASSERT_OK(tx2);
    auto bad = GetRateLimitedSoIds(Ctx(), *tx2);
    ASSERT_FALSE(bad);
    auto lines = LogFields("failed to query DB");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["query"], "SELECT so_id FROM so_rate_limited WHERE timestamp > ?");
    EXPECT_EQ(lines[0]["error"], bad.error().Text());
}

TEST_F(RateLimitTest, UpdateLimitStoresMinusOneForTheDefault) {
    // Fresh singleton: UpdateLimit is the first use of the server limits and must not wait on itself.
    Exec("UPDATE so_server_settings SET sender_email_limit = 10 WHERE id = 0");
    // The reset comes after the UPDATE, so the first read of the limits picks up 10.
    serverlimits::ResetForTesting();
    const auto acc = SeedAccount("acme");
    const auto dom = SeedDomain(acc, "x.com");
    const auto se = SeedSenderEmail(acc, dom, "a@x.com", 3);
    auto so = NewTypedSenderObject("sender_email", se);
    SV_ASSERT_OK(so);
    // A limit equal to the server default of 10 is stored as -1, so the object follows the default
    // from then on. 0 is kept as 0, because no limit is a choice of its own here.
    for (auto [limit, stored] :
         std::vector<std::pair<int64_t, std::string>>{{10, "-1"}, {7, "7"}, {-1, "-1"}, {0, "0"}}) {
        auto st = (*so)->UpdateLimit(Ctx(), limit);
        SV_ASSERT_OK(st);
        EXPECT_EQ(One("SELECT limits FROM so_sender_emails"), stored) << limit;
    }
    EXPECT_TRUE(LogFields("failed to sync server settings").empty());
    auto done = LogFields("limit has been updated");
    ASSERT_EQ(done.size(), 4u);
    // The logged value is the stored one, -1, and not the 10 that was passed in.
    EXPECT_EQ(done[0].dump(), R"({"method":"UpdateLimit","soType":"sender_email","value":-1})");
    EXPECT_EQ(LogFields("running UpdateLimit for so").size(), 4u);
    // The record's own field is left as it was.
    EXPECT_EQ(dynamic_cast<senderObject&>(**so).Limits, 0);
}

TEST_F(RateLimitTest, UpdateLimitUnknownId) {
    const auto acc = SeedAccount("acme", 4);
    auto so = NewTypedSenderObject("account", acc);
    SV_ASSERT_OK(so);
    Exec("DELETE FROM so_accounts");
    // The other account has the same limit of 4, so an update that missed its id condition would
    // show up as a 9 here.
    Exec("INSERT INTO so_accounts (id, account_name, limits) VALUES ('other', 'o', 4)");
    auto st = (*so)->UpdateLimit(Ctx(), 9);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(ErrSenderObjectDoesNotExist())) << st.error().Text();
    EXPECT_EQ(One("SELECT limits FROM so_accounts"), "4");
    EXPECT_EQ(LogFields("failed to get previous limit").at(0)["method"], "UpdateLimit");
}

TEST_F(RateLimitTest, UpdateLimitDropsTheRateLimitedRowOnlyWhenLooser) {
    struct Case {
        int64_t def, before, next;
        bool deleted;
    };
    // Limits are compared as they take effect, with -1 read as the default and 0 as unlimited. So
    // 10, -1, 5 tightens from 10 to 5 and keeps the row, 10, 5, 0 lifts the limit and drops it,
    // and 10, 0, 5 goes from unlimited to 5 and keeps it. An unchanged limit, 7 to 7, keeps it
    // too.
    for (const auto& c : std::vector<Case>{{10, -1, 5, false},
                                           {10, 5, 0, true},
                                           {10, 5, 10, true},
                                           {0, -1, 5, false},
                                           {10, 0, 5, false},
                                           {10, 7, 7, false},
                                           {10, 5, 8, true}}) {
        SCOPED_TRACE(::testing::Message() << c.def << "," << c.before << "," << c.next);
        Exec("DELETE FROM so_domains");
        Exec("DELETE FROM so_rate_limited");
        // The third argument is the default for domains, the type under test.
        SetServerLimits(1, 0, c.def, 0, 0);
        const auto dom = SeedDomain("acc", "x.com", c.before);
        Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES (?, ?)", {dom, NowUnix()});
        auto so = NewTypedSenderObject("domain", dom);
        SV_ASSERT_OK(so);
        SV_ASSERT_OK((*so)->UpdateLimit(Ctx(), c.next));
        EXPECT_EQ(One("SELECT count(*) FROM so_rate_limited"), c.deleted ? "0" : "1");
    }
}

TEST_F(RateLimitTest, FailedRateLimitedDeleteDoesNotStopTheUpdate) {
    SetServerLimits(1, 0, 0, 0, 0);
    const auto acc = SeedAccount("acme", 5);
    Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES (?, ?)", {acc, NowUnix()});
    RaiseOn("no_del", "BEFORE DELETE ON so_rate_limited", "del broken");
    auto so = NewTypedSenderObject("account", acc);
    SV_ASSERT_OK(so);
    // Going from 5 to 50 is looser, so the delete is attempted and hits the trigger. The new limit
    // must be stored all the same.
    SV_ASSERT_OK((*so)->UpdateLimit(Ctx(), 50));
    EXPECT_EQ(One("SELECT limits FROM so_accounts"), "50");
    EXPECT_EQ(LogFields("failed to delete from so_rate_limited table").at(0)["error"], "del broken");
}

}  // namespace
}  // namespace sv::models::am
