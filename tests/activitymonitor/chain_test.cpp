/*
 * Runs plugin chains built by NewZavozedi against the fixture's database, and calls the merge,
 * share, day-series and notification helpers directly. Analyze lets the plugins judge a request,
 * groups their hits into one entry per object, and counts the request's recipients as ham in
 * so_stats. That count happens only if the plugins succeed, and it feeds the shares worked out for
 * later requests. Tests that compare times or ages depend on the fixture's clock, and several
 * check the tables after the call.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "activitymonitor/age_burst_plugins.h"
#include "activitymonitor/http_api.h"
#include "activitymonitor/pbl_plugin.h"
#include "activitymonitor/rate_plugin.h"
#include "activitymonitor/zavozedi.h"
#include "models/am/am_fixture.h"
#include "models/am/errors.h"
#include "models/am/sender_object.h"
#include "notifications/notifier.h"
#include "testing/status.h"

namespace sv::activitymonitor {
namespace {

namespace am = models::am;
namespace zm = zavozedi::models;
using am::constants::SoType;
using am::testing::Utc;

// Builds a request with one account holding one domain, whose optional value stays unset. The
// default of one recipient matters because Analyze rejects a count of zero.
zm::ZavozediReq SenderReq(const std::string& account, const std::string& domain, const std::string& sender,
                          int64_t rcpt = 1) {
    zm::ZavozediReq r;
    r.Accounts = {{account, {{domain, std::nullopt}}}};
    r.AuthName = sender;
    r.RcptCount = rcpt;
    return r;
}

// The account's domain map is left empty and AuthName unset, so the script is the only sender
// named.
zm::ZavozediReq ScriptReq(const std::string& account, const std::string& script) {
    zm::ZavozediReq r;
    r.Accounts = {{account, {}}};
    r.ScriptName = script;
    r.RcptCount = 1;
    return r;
}

// Hits of each answer entry by "type:name".
std::map<std::string, std::vector<zm::VPluginResultItem>> ByKey(const zm::ZavozediResponse& r) {
    // The type is part of the key because an account and a domain may share a name. Assigning to
    // the map would silently replace an earlier entry, so the check before it is what exposes an
    // object listed twice.
    std::map<std::string, std::vector<zm::VPluginResultItem>> out;
    for (const auto& e : r.Zavozedi) {
        EXPECT_FALSE(out.contains(e.Type + ":" + e.Name)) << "listed twice: " << e.Type << ":" << e.Name;
        out[e.Type + ":" + e.Name] = e.Hits;
    }
    return out;
}

TEST(NewZavozedi, NamesAndOrder) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> running;
        std::string err;
    };
    // Requested names act as a set: repeats collapse and the running order is fixed, so {burst,
    // pbl, burst} runs as pbl, burst. Matching is exact, with neither case folding nor trimming,
    // and an empty list is a valid chain.
    const std::vector<Case> cases = {
        {{}, {}, ""},
        {{"burst", "pbl", "burst"}, {"pbl", "burst"}, ""},
        {{"age", "rate", "whitelist", "spbl", "pbl", "burst"},
         {"pbl", "spbl", "whitelist", "rate", "age", "burst"},
         ""},
        {{"pbl", "PBL"}, {}, "unknown zavozedi plugin name \"PBL\""},
        {{" spbl"}, {}, "unknown zavozedi plugin name \" spbl\""},
    };
    for (const auto& c : cases) {
        auto z = NewZavozedi(c.names);
        // A filled err marks a row that must fail; the loop moves on there because no chain exists
        // to inspect.
        if (!c.err.empty()) {
            ASSERT_FALSE(z.has_value());
            EXPECT_EQ(z.error().Text(), c.err);
            continue;
        }
        SV_ASSERT_OK(z);
        std::vector<std::string> got;
        for (const auto& p : (*z)->Plugins()) got.push_back(p->Name());
        EXPECT_EQ(got, c.running);
    }
}

TEST(MergePluginResults, OneEntryPerObjectHitsInChainOrder) {
    // Each inner list stands for one plugin's output, in chain order. The object a@x appears in
    // the first three, so its hits become whitelist 1, rate 1, age 5; two hits from the same
    // plugin, such as age 6 and age 7 for the account, are both kept.
    const std::vector<PluginResults> lists = {
        {{"a@x", "sender_email", {"whitelist", 1}}},
        {{"x", "account", {"rate", 1}}, {"a@x", "sender_email", {"rate", 1}}},
        {{"a@x", "sender_email", {"age", 5}}, {"x", "account", {"age", 6}}, {"x", "account", {"age", 7}}},
        {{"x", "domain", {"age", 8}}},  // same name, other type: its own entry
    };
    auto got = ByKey(Zavozedi::mergePluginResults(lists, 1));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got["sender_email:a@x"], (std::vector<zm::VPluginResultItem>{{"whitelist", 1}, {"rate", 1}, {"age", 5}}));
    EXPECT_EQ(got["account:x"], (std::vector<zm::VPluginResultItem>{{"rate", 1}, {"age", 6}, {"age", 7}}));
    EXPECT_EQ(got["domain:x"], (std::vector<zm::VPluginResultItem>{{"age", 8}}));
    EXPECT_TRUE(Zavozedi::mergePluginResults({{}, {}}, 2).Zavozedi.empty());
}

class ChainTest : public am::testing::AMFixture {
protected:
    std::unique_ptr<Zavozedi> Chain(const std::vector<std::string>& names) {
        auto z = NewZavozedi(names);
        SV_EXPECT_OK(z);
        // The chain is held by unique_ptr, so it has to be moved out of the local result.
        return std::move(*z);
    }
};

TEST_F(ChainTest, NoPluginsCountsHam) {
    auto z = Chain({});
    // Counting is by recipient, not by request: one call with 3 recipients leaves three rows, each
    // with a ham_count of 3.
    auto r = z->Analyze(Ctx(), SenderReq("acme", "acme.test", "carol@acme.test", 3));
    SV_ASSERT_OK(r);
    EXPECT_TRUE(r->Zavozedi.empty());
    EXPECT_EQ(Rows("SELECT ham_count FROM so_stats"), (std::vector<std::string>{"3", "3", "3"}));

    // Both rejected requests must leave so_stats alone, which is why the row count is still 3 at
    // the end.
    auto bad = z->Analyze(Ctx(), SenderReq("acme", "acme.test", "carol@acme.test", 0));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "empty recipient count");
    zm::ZavozediReq none;
    none.RcptCount = 1;
    EXPECT_EQ(z->Analyze(Ctx(), none).error().Text(), "empty accounts map");
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats"), "3");
}

TEST_F(ChainTest, ShareAgeAndWhitelistOnASeededDatabase) {
    // Pinning the clock makes the age hit of a newly seen object predictable: it equals the
    // current Unix time, compared exactly below.
    SetNow(Utc(2025, 3, 10, 12, 0, 0));
    auto z = Chain({"pbl", "spbl", "whitelist", "rate", "age", "burst"});
    auto first = z->Analyze(Ctx(), SenderReq("acme", "acme.test", "carol@acme.test"));
    SV_ASSERT_OK(first);
    auto got = ByKey(*first);
    ASSERT_EQ(got.size(), 3u);
    const double now = static_cast<double>(am::testing::UnixOf(Utc(2025, 3, 10, 12, 0, 0)));
    for (const auto* k : {"sender_email:carol@acme.test", "account:acme", "domain:acme.test"}) {
        EXPECT_EQ(got[k], (std::vector<zm::VPluginResultItem>{{"spbl", 0}, {"age", now}})) << k;
    }

    const std::string se = One("SELECT id FROM so_sender_emails WHERE sender_email = 'carol@acme.test'");
    // Together with the one ham counted by the first request, these rows give 5 ham and 6 spam. A
    // time 60 seconds back keeps them inside the last hour, so spbl sees them as well as pbl.
    for (int i = 0; i < 4; ++i) SeedStat(se, am::NowUnix() - 60, 1, 0);
    for (int i = 0; i < 6; ++i) SeedStat(se, am::NowUnix() - 60, 0, 1);
    auto second = z->Analyze(Ctx(), SenderReq("acme", "acme.test", "carol@acme.test"));
    SV_ASSERT_OK(second);
    got = ByKey(*second);
    const auto& hits = got["sender_email:carol@acme.test"];
    ASSERT_GE(hits.size(), 2u);
    // The share is 6 / (5 + 6). The second request's own recipient is not in it yet; counting
    // before the plugins ran would give 6 / 12.
    EXPECT_EQ(hits[0], (zm::VPluginResultItem{"pbl", 6.0 / 11.0}));
    EXPECT_EQ(hits[1], (zm::VPluginResultItem{"spbl", 6.0 / 11.0}));

    // A white-listed domain: a hit for the domain only; a script never gets one.
    SeedList("domain", "acme.test", 1);
    // A sender not used before shows that the hit comes from the domain's listing. With whitelist
    // as the only plugin, no other hits can add entries.
    auto third = Chain({"whitelist"})->Analyze(Ctx(), SenderReq("acme", "acme.test", "dave@acme.test"));
    SV_ASSERT_OK(third);
    got = ByKey(*third);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got["domain:acme.test"], (std::vector<zm::VPluginResultItem>{{"whitelist", 1}}));
    auto script = Chain({"whitelist"})->Analyze(Ctx(), ScriptReq("acme", "/home/acme/x.php"));
    SV_ASSERT_OK(script);
    EXPECT_TRUE(script->Zavozedi.empty());
}

TEST_F(ChainTest, PluginFailureCountsNothing) {
    auto z = Chain({"pbl"});
    // Makes every insert into so_accounts fail, so pbl cannot store the new account while
    // populating the sender.
    RaiseOn("no_accounts", "BEFORE INSERT ON so_accounts", "boom");
    auto r = z->Analyze(Ctx(), SenderReq("acme", "acme.test", "carol@acme.test"));
    ASSERT_FALSE(r.has_value());
    // Searching backwards from position 0 is a starts-with test; the database's own wording after
    // the prefix is left open.
    EXPECT_EQ(r.error().Text().rfind("plugin pbl failed: populate failed: ", 0), 0u) << r.error().Text();
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats"), "0");
}

TEST_F(ChainTest, ShareRule) {
    struct Case {
        int64_t ham, spam;
        std::optional<double> pbl, spbl;
    };
    // The two differ in when they answer: pbl gives no value at 5 ham and 5 spam but 6/11 at 5 and
    // 6, while spbl answers in all four rows, with 0 when there are no messages at all.
    const std::vector<Case> cases = {
        {5, 5, std::nullopt, 0.5},
        {5, 6, 6.0 / 11.0, 6.0 / 11.0},
        {20, 0, std::nullopt, 0.0},
        {0, 0, std::nullopt, 0.0},
    };
    pblBase pbl("pbl", am::periodAllTheTime);
    pblBase spbl("spbl", am::periodLastHour);
    for (const auto& c : cases) {
        am::senderObject so("acme", SoType::Account);
        auto stat = std::make_shared<am::MessagesStat>();
        // Both periods get the same numbers in different shapes: the last hour as a ready sum, the
        // all-time period as a bucket keyed by UTC midnight. Any difference in the results
        // therefore comes from the plugin's rule.
        stat->sum = am::MessagesStatItem{c.ham, c.spam, c.ham, c.spam};
        so.setPopulatedForPeriod(am::periodLastHour, stat);
        auto all = std::make_shared<am::MessagesStat>();
        all->PeriodStats = am::PeriodStatsMap{{am::UTCMidnight(am::Now()), {c.ham, c.spam, c.ham, c.spam}}};
        so.setPopulatedForPeriod(am::periodAllTheTime, all);
        EXPECT_EQ(pbl.share(so), c.pbl) << c.ham << "/" << c.spam;
        EXPECT_EQ(spbl.share(so), c.spbl) << c.ham << "/" << c.spam;
    }
}

TEST_F(ChainTest, PrepareStatFillsGaps) {
    auto series = [](std::vector<std::pair<am::SysTime, int64_t>> days, am::SysTime today) {
        am::senderObject so("acme", SoType::Account);
        auto all = std::make_shared<am::MessagesStat>();
        all->PeriodStats = am::PeriodStatsMap{};
        for (auto [d, n] : days) (*all->PeriodStats)[d] = {n, 0, n, 0};
        so.setPopulatedForPeriod(am::periodAllTheTime, all);
        // Turns the date into whole days since the Unix epoch, the form prepareStat takes for
        // today.
        const int64_t todayDay = am::testing::UnixOf(today) / 86400;
        return BurstPlugin::prepareStat(so, todayDay);
    };
    // The series holds one value per day from the first recorded day through today, with 0 for
    // days lacking a record: 1 May is 5, 2 and 3 May are 0, 4 May is 7, 5 May is 0, 6 May is 2.
    EXPECT_EQ(series({{Utc(2025, 5, 1), 5}, {Utc(2025, 5, 4), 7}, {Utc(2025, 5, 6), 2}}, Utc(2025, 5, 6)),
              (std::vector<double>{5, 0, 0, 7, 0, 2}));
    EXPECT_EQ(series({{Utc(2025, 1, 30), 4}, {Utc(2025, 2, 2), 6}}, Utc(2025, 2, 2)),
              (std::vector<double>{4, 0, 0, 6}));
    // Today is included even without a record, so 31 December to 2 January gives three values
    // across the year's end.
    EXPECT_EQ(series({{Utc(2024, 12, 31), 4}}, Utc(2025, 1, 2)), (std::vector<double>{4, 0, 0}));
    EXPECT_TRUE(series({}, Utc(2025, 2, 2)).empty());
    // Unlike the empty map above, this object never had all-time statistics set; it must give an
    // empty series too.
    am::senderObject unloaded("acme", SoType::Account);
    EXPECT_TRUE(BurstPlugin::prepareStat(unloaded, 0).empty());
}

TEST_F(ChainTest, BuildNotificationPayload) {
    auto se = am::NewSenderEmail("carol@acme.test", "acme.test", "acme", 1);
    // Different limits at each level reveal a payload that takes its limit from the wrong one.
    se->Limits = 3;
    se->Domain.Limits = 4;
    se->Domain.Account.Limits = 5;
    struct Case {
        SoType cause;
        notifications::SLInfo want;
    };
    // The cause selects the level: its limit is used, and names below it stay empty. An Account
    // cause gives limit 5 with no domain or sender.
    const std::vector<Case> cases = {
        {SoType::Account, {SoType::Account, "acme", "", "", 5, ""}},
        {SoType::Domain, {SoType::Domain, "acme", "acme.test", "", 4, ""}},
        {SoType::SenderEmail, {SoType::SenderEmail, "acme", "acme.test", "carol@acme.test", 3, ""}},
    };
    for (const auto& c : cases) {
        // The cause is named "x" on purpose: the expected names come from the sender object
        // instead.
        auto [info, notify] = RatePlugin::buildNotificationPayload(*se, {true, {c.cause, "x"}});
        EXPECT_TRUE(notify);
        EXPECT_EQ(info.Account, c.want.Account);
        EXPECT_EQ(info.Domain, c.want.Domain);
        EXPECT_EQ(info.Sender, c.want.Sender);
        EXPECT_EQ(info.Limit, c.want.Limit);
        EXPECT_EQ(info.Cause, c.cause);
    }
    // A whitelisted domain suppresses the notification even when the account is the cause.
    se->Domain.Whitelisted = true;
    EXPECT_FALSE(RatePlugin::buildNotificationPayload(*se, {true, {SoType::Account, "acme"}}).second);

    auto scr = am::NewScript("x.php", "acme", 1);
    scr->Limits = 2;
    scr->Account.Limits = 9;
    // For a script, the Sender field carries the script's name and Domain stays empty, since a
    // script has no domain here.
    auto [own, n1] = RatePlugin::buildNotificationPayload(*scr, {true, {SoType::Script, "x.php"}});
    EXPECT_TRUE(n1);
    EXPECT_EQ(own.Account, "acme");
    EXPECT_EQ(own.Sender, "x.php");
    EXPECT_EQ(own.Domain, "");
    EXPECT_EQ(own.Limit, 2);
    auto [acc, n2] = RatePlugin::buildNotificationPayload(*scr, {true, {SoType::Account, "acme"}});
    EXPECT_TRUE(n2);
    EXPECT_EQ(acc.Sender, "");
    EXPECT_EQ(acc.Limit, 9);

    // A plain senderObject is neither a sender email nor a script, so no payload can be built: the
    // second value is false and the error is reported.
    am::senderObject bare("acme", SoType::Account);
    EXPECT_FALSE(RatePlugin::buildNotificationPayload(bare, {true, {SoType::Account, "acme"}}).second);
    EXPECT_EQ(
        ReportTexts(),
        (std::vector<std::string>{"[] failed to build notification payload: wrong sender object type - \"account\""}));
    EXPECT_TRUE(LogFields("failed to build notification payload: wrong sender object type - \"account\"").empty());
}

}  // namespace
}  // namespace sv::activitymonitor
