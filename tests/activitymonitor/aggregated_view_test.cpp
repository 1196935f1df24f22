#include "activitymonitor/aggregated_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::activitymonitor {
namespace {

namespace am = models::am;
using am::testing::Utc;

// The tree as text: name(d:[...] sc:[...]) for accounts, name(s:[...]) for domains; null lists as "null".
std::string Shape(const std::vector<AccountSO>& accounts) {
    auto names = [](const auto& list) {
        std::string out = "[";
        for (const auto& e : list) out += (out.size() > 1 ? " " : "") + e.Name;
        return out + "]";
    };
    std::string out;
    for (const auto& a : accounts) {
        if (!out.empty()) out += " ";
        out += a.Name + "(d:";
        if (!a.Domains) {
            out += "null";
        } else {
            out += "[";
            for (size_t i = 0; i < a.Domains->size(); ++i) {
                const auto& d = (*a.Domains)[i];
                out += (i ? " " : "") + d.Name + "(s:" + (d.SenderEmails ? names(*d.SenderEmails) : "null") + ")";
            }
            out += "]";
        }
        out += " sc:" + (a.Scripts ? names(*a.Scripts) : std::string("null")) + ")";
    }
    return out;
}

std::vector<std::string> AccountNames(const std::vector<AccountSO>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.Name);
    return out;
}

class AggregatedViewTest : public am::testing::AMFixture {
protected:
    void SetUp() override {
        AMFixture::SetUp();
        SetNow(kNow);
    }

    // The view's answer; the test fails when Select does.
    std::vector<AccountSO> Run(AggregatedView v) {
        auto r = v.Select(Ctx());
        SV_EXPECT_OK(r);
        return r ? std::move(*r) : std::vector<AccountSO>{};
    }
    std::string Failure(AggregatedView v) {
        auto r = v.Select(Ctx());
        EXPECT_FALSE(r.has_value());
        return r ? std::string("<no error>") : r.error().Text();
    }

    // A ham row one minute ago: enough to list the object.
    void Recent(const std::string& id, int64_t ham = 1, int64_t spam = 0) {
        SeedStat(id, am::testing::UnixOf(kNow) - 60, ham, spam);
    }
    void MarkRateLimited(const std::string& id) {
        Exec("INSERT INTO so_rate_limited (so_id, timestamp) VALUES (?, ?)", {id, am::testing::UnixOf(kNow)});
    }

    static inline const am::SysTime kNow = Utc(2024, 5, 10, 14, 35, 0);
};

TEST_F(AggregatedViewTest, FillDefaults) {
    struct Case {
        int64_t limit, wantLimit;
    };
    for (const auto& c : std::vector<Case>{{0, 25}, {7, 7}, {100, 100}, {101, 100}, {-1, -1}, {-30, -30}}) {
        AggregatedView v;
        v.PageLimit = c.limit;
        v.fillDefaults();
        EXPECT_EQ(v.PageLimit, c.wantLimit) << c.limit;
    }
    AggregatedView v;
    v.fillDefaults();
    EXPECT_EQ(v.Since, am::testing::UnixOf(kNow) - 86400);
    EXPECT_EQ(v.resolvedOrder(), (orderBy{"ASC", "", true}));
    v.Since = 123;
    v.OrderByKey = "limit-";
    v.fillDefaults();
    EXPECT_EQ(v.Since, 123);
    EXPECT_EQ(v.resolvedOrder(), (orderBy{"DESC", "limits", false}));
    EXPECT_TRUE(LogFields("wrong order by parameter, default will be used").empty());

    v.OrderByKey = "Messages+";  // keys are exact
    v.fillDefaults();
    EXPECT_EQ(v.resolvedOrder(), (orderBy{"ASC", "", true}));
    auto warned = LogFields("wrong order by parameter, default will be used");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], (nlohmann::ordered_json{{"orderBy", "Messages+"}}));
}

// Since is 2024-05-09 14:35:00: raw rows strictly after it, hours from 15:00 on, days from 2024-05-09 on. The rows
// outside the window would change every total; comparing the text keys with a number would let them all in.
TEST_F(AggregatedViewTest, WindowEdgesAndModes) {
    const int64_t since = am::testing::UnixOf(kNow) - 86400;
    const auto acc = SeedAccount("acme");
    SeedStat(acc, since + 1, 5, 0);
    SeedStat(acc, since + 2, 0, 7);
    SeedStat(acc, since, 50000, 50000);
    SeedHourly("so_accounts", acc, "2024-05-09 15:00:00", 20, 30, 200, 300);
    SeedHourly("so_accounts", acc, "2024-05-09 14:00:00", 4000, 4000, 40000, 40000);
    SeedDaily("so_accounts", acc, "2024-05-09", 600, 700, 6000, 7000);
    SeedDaily("so_accounts", acc, "2024-05-08", 90000, 90000, 900000, 900000);
    Recent(SeedScript(acc, "s.php"));  // an account without kept children is not shown
    const auto old = SeedAccount("old");
    SeedStat(old, since - 100, 1, 0);
    SeedHourly("so_accounts", old, "2024-05-09 13:00:00", 1, 1, 1, 1);
    SeedDaily("so_accounts", old, "2024-05-08", 1, 1, 1, 1);

    auto byMessages = Run({});
    ASSERT_EQ(byMessages.size(), 1u);
    EXPECT_EQ(byMessages[0].Name, "acme");
    EXPECT_EQ(byMessages[0].Messages, 1 + 20 + 600);
    EXPECT_EQ(byMessages[0].Quarantined, 1 + 30 + 700);

    SetServerLimits(2, 0, 0, 0, 0);
    auto byRecipients = Run({});
    ASSERT_EQ(byRecipients.size(), 1u);
    EXPECT_EQ(byRecipients[0].Messages, 5 + 200 + 6000);
    EXPECT_EQ(byRecipients[0].Quarantined, 7 + 300 + 7000);

    // A given start: the hour and the day that begin at it count whole.
    AggregatedView at;
    at.Since = am::testing::UnixOf(Utc(2024, 5, 9, 15, 0, 0));
    auto exact = Run(at);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].Messages, 200 + 6000);
    at.Since = am::testing::UnixOf(Utc(2024, 5, 9, 15, 0, 1));
    EXPECT_EQ(Run(at).at(0).Messages, 6000);
    at.Since = am::testing::UnixOf(Utc(2024, 5, 10, 0, 0, 0));
    EXPECT_TRUE(Run(at).empty());
}

TEST_F(AggregatedViewTest, EmptyAnswerReadsNothingElse) {
    const auto acc = SeedAccount("acme");
    SeedStat(acc, am::testing::UnixOf(kNow) - 90000, 1, 0);  // before the window
    am::testing::StatementLog::Instance().Start();
    auto tree = Run({});
    const auto statements = am::testing::StatementLog::Instance().Stop();
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(base::json::Marshal(tree).value(), "[]");
    for (const auto& s : statements) {
        EXPECT_EQ(s.find("so_domains"), std::string::npos) << s;
        EXPECT_EQ(s.find("so_rate_limited"), std::string::npos) << s;
        EXPECT_EQ(s.find("so_white_black_list"), std::string::npos) << s;
    }

    Recent(acc);
    AggregatedView filtered;
    filtered.AccountFilter = "nomatch";
    EXPECT_TRUE(Run(filtered).empty());
}

// Under rate_limited_only the answer holds only rate-limited objects and what leads to them: a page none of whose
// accounts or their objects is rate-limited answers [] without reading the lower levels. A rate-limited object of
// the page's own is answered as before.
TEST_F(AggregatedViewTest, RateLimitedOnlyPageWithoutRateLimitedObjectsReadsNoLowerLevel) {
    const auto acc = SeedAccount("acme");
    const auto dom = SeedDomain(acc, "acme.test");
    const auto se = SeedSenderEmail(acc, dom, "a@acme.test");
    Recent(acc);
    Recent(dom);
    Recent(se);
    const auto other = SeedAccount("zeta");
    const auto otherDom = SeedDomain(other, "zeta.test");
    Recent(other);
    Recent(otherDom);
    MarkRateLimited(otherDom);  // not on a page of one account: acme's
    AggregatedView v;
    v.PageLimit = 1;
    v.RateLimitedOnly = true;
    am::testing::StatementLog::Instance().Start();
    auto tree = Run(v);
    const auto statements = am::testing::StatementLog::Instance().Stop();
    EXPECT_TRUE(tree.empty());
    for (const auto& st : statements) EXPECT_EQ(st.find("so_domains_stat_hourly"), std::string::npos) << st;
    v.PageOffset = 1;  // zeta's page
    tree = Run(v);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].Name, "zeta");
    ASSERT_TRUE(tree[0].Domains.has_value());
    ASSERT_EQ(tree[0].Domains->size(), 1u);

    MarkRateLimited(se);  // an address of acme's: its domain and account are kept with it
    v.PageOffset = 0;
    tree = Run(v);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ((*(*tree[0].Domains)[0].SenderEmails)[0].Name, "a@acme.test");
}

TEST_F(AggregatedViewTest, NameFiltersAreBoundLikePatterns) {
    for (const char* name : {"o'brien", "a%b", "axb", "a_c", "abc", "ACME"}) {
        const auto acc = SeedAccount(name);
        Recent(acc);
        Recent(SeedScript(acc, "s.php"));
    }
    struct Case {
        std::string filter;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"'", {"o'brien"}},
        {"o'b", {"o'brien"}},
        {"%", {"ACME", "a%b", "a_c", "abc", "axb", "o'brien"}},
        {"_", {"ACME", "a%b", "a_c", "abc", "axb", "o'brien"}},
        {"a_c", {"a_c", "abc"}},
        {"a%b", {"a%b", "abc", "axb"}},
        {"acm", {"ACME"}},
        {"') OR 1=1 --", {}},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.AccountFilter = c.filter;
        EXPECT_EQ(AccountNames(Run(v)), c.want) << c.filter;
    }
}

TEST_F(AggregatedViewTest, LowerLevelFiltersAndWhichLevelsRun) {
    const auto acc = SeedAccount("acme");
    Recent(acc);
    const auto d1 = SeedDomain(acc, "one.test");
    const auto d2 = SeedDomain(acc, "two_test");
    Recent(d1);
    Recent(d2);
    Recent(SeedSenderEmail(acc, d1, "a@one.test"));
    Recent(SeedSenderEmail(acc, d2, "b@two_test"));
    Recent(SeedScript(acc, "mail.php"));
    Recent(SeedScript(acc, "cron%.php"));

    struct Case {
        std::string domain, sender, script;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", "", "", "acme(d:[one.test(s:[a@one.test]) two_test(s:[b@two_test])] sc:[cron%.php mail.php])"},
        // "_" is a wildcard: "o_e" matches one.test only.
        {"o_e", "", "", "acme(d:[one.test(s:[a@one.test])] sc:null)"},
        // The sender filter narrows the addresses, not the domains.
        {"", "b@", "", "acme(d:[two_test(s:[b@two_test])] sc:null)"},
        {"", "", "%.php", "acme(d:null sc:[cron%.php mail.php])"},
        {"", "", "n%", "acme(d:null sc:[cron%.php])"},
        // With a sender filter the script filter has no effect and scripts are not read.
        {"", "a@", "nomatch", "acme(d:[one.test(s:[a@one.test])] sc:null)"},
        {"one", "", "mail", ""},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.DomainFilter = c.domain;
        v.SenderEmailFilter = c.sender;
        v.ScriptFilter = c.script;
        EXPECT_EQ(Shape(Run(v)), c.want) << c.domain << "|" << c.sender << "|" << c.script;
    }
    // The domain filter left b@two_test without its domain.
    auto orphans = LogFields("sender email without domain");
    ASSERT_FALSE(orphans.empty());
    EXPECT_EQ(orphans[0], (nlohmann::ordered_json{{"senderEmail", "b@two_test"}, {"id", "se-b@two_test"}}));

    // Domain and script filter under rate_limited_only: the limited account alone, both lists null.
    MarkRateLimited(acc);
    AggregatedView rl;
    rl.DomainFilter = "one";
    rl.ScriptFilter = "mail";
    rl.RateLimitedOnly = true;
    EXPECT_EQ(Shape(Run(rl)), "acme(d:null sc:null)");
}

// Records made in memory: which objects each flag keeps, which marks travel up, and null against [] lists.
TEST_F(AggregatedViewTest, MergeKeepsPerFlag) {
    auto account = [](std::string id) {
        AccountSO a;
        a.Id = a.Name = std::move(id);
        a.Limit = -1;
        return a;
    };
    auto domain = [](std::string id, std::string acc) {
        DomainSO d;
        d.Id = d.Name = std::move(id);
        d.AccountId = std::move(acc);
        d.Limit = -1;
        return d;
    };
    auto sender = [](std::string id, std::string acc, std::string dom) {
        SenderEmailSO s;
        s.Id = s.Name = std::move(id);
        s.AccountId = std::move(acc);
        s.DomainId = std::move(dom);
        s.Limit = -1;
        return s;
    };
    auto script = [](std::string id, std::string acc) {
        ScriptSO s;
        s.Id = s.Name = std::move(id);
        s.AccountId = std::move(acc);
        s.Limit = -1;
        return s;
    };
    const std::vector<AccountSO> accounts = {account("acc1"), account("acc2"), account("acc3"), account("acc4")};
    const std::vector<DomainSO> domains = {domain("d1", "acc1"), domain("d2", "acc1"), domain("d3", "acc1"),
                                           domain("d4", "acc2"), domain("d8", "acc2"), domain("d5", "noacc")};
    const std::vector<SenderEmailSO> senders = {sender("se1", "acc1", "d1"), sender("se2", "acc1", "d1"),
                                                sender("se3", "acc1", "d3"), sender("se4", "acc2", "d4"),
                                                sender("se8", "acc2", "d8"), sender("se5", "acc1", "nodomain")};
    const std::vector<ScriptSO> scripts = {script("sc1", "acc1"), script("sc2", "acc1"), script("sc3", "acc3"),
                                           script("sc4", "noacc")};
    const IdSet wlSenders = {"se1"};
    const IdSet wlDomains = {"d1", "d2", "d8"};
    const IdSet limited = {"se2", "d3", "sc1", "acc2"};

    struct Case {
        bool wl, rl;
        std::string want;
        std::vector<bool> accountsLimited;
    };
    const std::vector<Case> cases = {
        {false,
         false,
         "acc1(d:[d1(s:[se1 se2]) d3(s:[se3])] sc:[sc1 sc2]) acc2(d:[d4(s:[se4]) d8(s:[se8])] sc:null) "
         "acc3(d:null sc:[sc3])",
         {true, true, false}},
        // Scripts are not looked at; a white-listed domain stays without addresses (null) or with none kept ([]).
        {true, false, "acc1(d:[d1(s:[se1]) d2(s:null)] sc:null) acc2(d:[d8(s:[])] sc:null)", {true, true}},
        // A domain marked only by its address is kept with it; a limited account without kept children stays.
        {false, true, "acc1(d:[d1(s:[se2]) d3(s:[])] sc:[sc1]) acc2(d:[] sc:null)", {true, true}},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.WhitelistedOnly = c.wl;
        v.RateLimitedOnly = c.rl;
        auto tree = v.merge(accounts, domains, wlSenders, wlDomains, senders, scripts, limited);
        EXPECT_EQ(Shape(tree), c.want) << c.wl << c.rl;
        ASSERT_EQ(tree.size(), c.accountsLimited.size());
        for (size_t i = 0; i < tree.size(); ++i) EXPECT_EQ(tree[i].RateLimited, c.accountsLimited[i]) << i;
    }

    // Under the white-list flag a limited script marks nothing.
    AggregatedView wl;
    wl.WhitelistedOnly = true;
    auto tree = wl.merge({account("acc9")}, {domain("d9", "acc9")}, {}, {"d9"}, {}, {script("sc9", "acc9")}, {"sc9"});
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_FALSE(tree[0].RateLimited);

    EXPECT_EQ(LogFields("sender email without domain").size(), 3u);
    EXPECT_EQ(LogFields("script without account").at(0), (nlohmann::ordered_json{{"domain", "sc4"}, {"id", "sc4"}}));
    // Not looked at under the white-list flag, passed over first under the rate-limit flag.
    EXPECT_EQ(LogFields("script without account").size(), 1u);
    EXPECT_EQ(LogFields("domain without account").size(), 3u);
}

// One account with everything the records show, through the database; keys in order, every key present.
TEST_F(AggregatedViewTest, RecordsAndNames) {
    SetServerLimits(1, 11, 7, 0, 0);
    const auto acc = SeedAccount("acme", 0);
    const auto unmanaged = SeedDomain(acc, "acme:UNMANAGED");
    const auto lower = SeedDomain(acc, "x.unmanaged", 3);
    const auto se1 = SeedSenderEmail(acc, unmanaged, "acme:acme.test:UNMANAGED", 2);
    const auto se2 = SeedSenderEmail(acc, lower, "carol@x.unmanaged");
    for (const auto& id : {acc, unmanaged, lower, se1, se2}) Recent(id, 1, 0);
    Recent(acc, 0, 1);
    SeedList("domain", "acme:UNMANAGED", 1);
    SeedList("sender_email", "carol@x.unmanaged", 1);
    SeedList("sender_email", "acme:acme.test:UNMANAGED", 2);  // black list: not white-listed
    MarkRateLimited(se2);

    auto tree = Run({});
    const auto text = base::json::MarshalIndent(tree).value();
    const std::string want = R"([
    {
        "domains": [
            {
                "account_id": "acc-acme",
                "exclusion": false,
                "id": "dom-acme:UNMANAGED",
                "limit": 7,
                "messages": 1,
                "name": "UNMANAGED",
                "quarantined": 0,
                "rateLimited": false,
                "sender_emails": [
                    {
                        "account_id": "acc-acme",
                        "domain_id": "dom-acme:UNMANAGED",
                        "exclusion": true,
                        "id": "se-acme:acme.test:UNMANAGED",
                        "limit": 2,
                        "messages": 1,
                        "name": "UNMANAGED",
                        "quarantined": 0,
                        "rateLimited": false,
                        "whitelisted": false
                    }
                ],
                "whitelisted": true
            },
            {
                "account_id": "acc-acme",
                "exclusion": true,
                "id": "dom-x.unmanaged",
                "limit": 3,
                "messages": 1,
                "name": "x.unmanaged",
                "quarantined": 0,
                "rateLimited": true,
                "sender_emails": [
                    {
                        "account_id": "acc-acme",
                        "domain_id": "dom-x.unmanaged",
                        "exclusion": false,
                        "id": "se-carol@x.unmanaged",
                        "limit": 0,
                        "messages": 1,
                        "name": "carol@x.unmanaged",
                        "quarantined": 0,
                        "rateLimited": true,
                        "whitelisted": true
                    }
                ],
                "whitelisted": false
            }
        ],
        "exclusion": true,
        "id": "acc-acme",
        "limit": 0,
        "messages": 1,
        "name": "acme",
        "quarantined": 1,
        "rateLimited": true,
        "scripts": null,
        "whitelisted": false
    }
])";
    EXPECT_EQ(text, want);

    // A script of its own: "scripts" becomes a list, its name as stored, the scripts' default.
    SetServerLimits(1, 11, 7, 0, 9);
    Recent(SeedScript(acc, "UNMANAGED.php"));
    auto withScript = Run({});
    ASSERT_EQ(withScript.size(), 1u);
    ASSERT_TRUE(withScript[0].Scripts.has_value());
    EXPECT_EQ(base::json::Marshal(*withScript[0].Scripts).value(),
              R"([{"account_id":"acc-acme","exclusion":false,"id":"scr-acc-acme-UNMANAGED.php","limit":9,)"
              R"("messages":1,"name":"UNMANAGED.php","quarantined":0,"rateLimited":false,"whitelisted":false}])");
}

TEST_F(AggregatedViewTest, Paging) {
    for (int i = 0; i < 120; ++i) {
        const auto acc = SeedAccount(fmt::format("acc{:03}", i));
        Recent(acc);
        Recent(SeedScript(acc, "s.php"));
    }
    struct Case {
        int64_t limit, offset;
        size_t want;
        std::string first;
    };
    const std::vector<Case> cases = {
        {0, 0, 25, "acc000"},   {100, 0, 100, "acc000"}, {101, 0, 100, "acc000"}, {-1, 0, 120, "acc000"},
        {0, 110, 10, "acc110"}, {0, 500, 0, ""},         {10, -5, 10, "acc000"},  {-1, 119, 1, "acc119"},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.PageLimit = c.limit;
        v.PageOffset = c.offset;
        auto tree = Run(v);
        EXPECT_EQ(tree.size(), c.want) << c.limit << " " << c.offset;
        if (!tree.empty()) {
            EXPECT_EQ(tree[0].Name, c.first) << c.limit << " " << c.offset;
        }
    }
}

TEST_F(AggregatedViewTest, OrderingTable) {
    // Counts from hourly rows (messages by senders in mode 1).
    struct Seed {
        std::string name;
        int64_t ham, spam, limits;
    };
    for (const auto& s : std::vector<Seed>{{"a", 3, 1, -1}, {"b", 1, 3, 5}, {"c", 2, 2, 0}}) {
        const auto acc = SeedAccount(s.name, s.limits);
        SeedHourly("so_accounts", acc, "2024-05-10 10:00:00", s.ham, s.spam, 0, 0);
        const auto dom = SeedDomain(acc, "dom-" + s.name, s.limits);
        SeedHourly("so_domains", dom, "2024-05-10 10:00:00", s.ham, s.spam, 0, 0);
        Recent(SeedSenderEmail(acc, dom, s.name + "@x"));
    }
    SetServerLimits(1, 100, 0, 0, 0);
    struct Case {
        std::string key;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", {"a", "b", "c"}},
        {"messages+", {"b", "c", "a"}},
        {"messages-", {"a", "c", "b"}},
        {"quarantined+", {"a", "c", "b"}},
        {"quarantined-", {"b", "c", "a"}},
        {"limit+", {"a", "c", "b"}},
        {"limit-", {"b", "c", "a"}},
        {"whitelisted+", {"a", "b", "c"}},
        {"whitelisted-", {"c", "b", "a"}},
        {"zzz", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        AggregatedView v;
        v.OrderByKey = c.key;
        auto tree = Run(v);
        EXPECT_EQ(AccountNames(tree), c.want) << c.key;
        // The same order one level down.
        std::vector<std::string> domains;
        AggregatedView flat;
        flat.OrderByKey = c.key;
        auto tx = AM().Begin(Ctx());
        SV_ASSERT_OK(tx);
        flat.fillDefaults();
        auto listed = flat.selectDomains(Ctx(), *tx, {"acc-a", "acc-b", "acc-c"});
        SV_ASSERT_OK(listed);
        for (const auto& d : *listed) domains.push_back(d.Name.substr(4));
        EXPECT_EQ(domains, c.want) << c.key;
    }
    // "limit+" sorts by the stored -1, not by the default of 100 it shows.
    AggregatedView v;
    v.OrderByKey = "limit+";
    EXPECT_EQ(Run(v).at(0).Limit, 100);
    auto warned = LogFields("wrong order by parameter, default will be used");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0]["orderBy"], "zzz");
}

// A sum past 2^63-1 makes SQLite fail while stepping: the view fails with the level's error, never a cut list.
// A total past the 64-bit range is the largest integer, with one warn line naming the object; SUM would fail the
// level, and with it the view for everyone.
TEST_F(AggregatedViewTest, SumsPastTheRangeSaturate) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    const auto acc = SeedAccount("acme");
    SeedDaily("so_accounts", acc, "2024-05-10", big, 0, big, 0);
    Recent(acc);
    const auto dom = SeedDomain(acc, "acme.test");
    SeedDaily("so_domains", dom, "2024-05-10", 0, big, 0, big);
    SeedStat(dom, am::testing::UnixOf(kNow) - 5, 0, 1);
    const auto se = SeedSenderEmail(acc, dom, "a@acme.test");
    SeedStat(se, am::testing::UnixOf(kNow) - 5, big, 0);
    SeedStat(se, am::testing::UnixOf(kNow) - 4, 1, 0);

    auto tree = Run({});
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].Messages, big);
    EXPECT_EQ((*tree[0].Domains)[0].Quarantined, big);
    EXPECT_EQ((*(*tree[0].Domains)[0].SenderEmails)[0].Messages, 2);  // mode 1 counts the rows
    auto warned = LogFields("sum of counts saturated at 9223372036854775807");
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0], (nlohmann::ordered_json{{"table", "so_accounts"}, {"id", acc}}));
    EXPECT_EQ(warned[1], (nlohmann::ordered_json{{"table", "so_domains"}, {"id", dom}}));

    // Mode 2 adds the raw counts themselves.
    SetServerLimits(2, 0, 0, 0, 0);
    ClearLog();
    tree = Run({});
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ((*(*tree[0].Domains)[0].SenderEmails)[0].Messages, big);
    warned = LogFields("sum of counts saturated at 9223372036854775807");
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(warned[2], (nlohmann::ordered_json{{"table", "so_sender_emails"}, {"id", se}}));
}

// The raw totals are summed from per-minute and per-second buckets, whose own sums saturate. A bucket that reached
// the bound does not stand for its rows: an object with one in the window (a minute, or a second at the window's
// edge) is summed from its rows, whose exact sum is in range here.
TEST_F(AggregatedViewTest, ASaturatedBucketIsSummedFromItsRows) {
    const int64_t q = int64_t{1} << 62;
    const int64_t now = am::testing::UnixOf(kNow);  // 14:35:00
    const auto minute = SeedAccount("minute");
    SeedStat(minute, now - 100, q, 0);  // 14:33:20 and 14:33:21: a minute of 2^63
    SeedStat(minute, now - 99, q, 0);
    SeedStat(minute, now - 10, -q, 0);
    const auto second = SeedAccount("second");
    SeedStat(second, now - 50, q, 0);  // 14:34:10 twice: a second of 2^63
    SeedStat(second, now - 50, q, 0);
    SeedStat(second, now - 40, -q, 0);
    SeedStat(SeedScript(minute, "m.php"), now - 1, 1, 0);  // shown with a kept child
    SeedStat(SeedScript(second, "s.php"), now - 1, 1, 0);
    SetServerLimits(2, 0, 0, 0, 0);
    auto tree = Run({});
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].Name, "minute");
    EXPECT_EQ(tree[0].Messages, q);
    EXPECT_EQ(tree[1].Messages, q);
    AggregatedView edge;
    edge.Since = now - 55;  // inside 14:34, before the second's rows
    tree = Run(edge);
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].Messages, -q);
    EXPECT_EQ(tree[1].Messages, q);
    edge.Since = now - 100;  // one of the minute's two rows
    EXPECT_EQ(Run(edge).at(0).Messages, 0);
    SetServerLimits(1, 0, 0, 0, 0);
    EXPECT_EQ(Run({}).at(0).Messages, 3);
}

// The whole hours of a window come from hour buckets, summed with its minutes and seconds into one raw total. An
// hour bucket that saturated while its minutes did not, or whole hours whose sum leaves the range though each is in
// it, do not stand for their rows: the object is summed from its rows.
TEST_F(AggregatedViewTest, ASaturatedHourOrPartIsSummedFromItsRows) {
    const int64_t q = int64_t{1} << 62;
    const int64_t now = am::testing::UnixOf(kNow);  // 14:35:00
    const auto hour = SeedAccount("hour");
    SeedStat(hour, now - 8700, -q, 0);  // 12:10
    SeedStat(hour, now - 5100, q, 0);   // 13:10 and 13:20: an hour of 2^63, minutes of 2^62
    SeedStat(hour, now - 4500, q, 0);
    const auto parts = SeedAccount("parts");
    SeedStat(parts, now - 10200, -q, 0);                 // 11:45
    SeedStat(parts, now - 8700, q, 0);                   // 12:10
    SeedStat(parts, now - 5100, q, 0);                   // 13:10
    SeedStat(SeedScript(hour, "h.php"), now - 1, 1, 0);  // shown with a kept child
    SeedStat(SeedScript(parts, "p.php"), now - 1, 1, 0);
    SetServerLimits(2, 0, 0, 0, 0);
    for (const int64_t since : {int64_t{0}, now - 11100}) {  // a day back; 11:30, so 12:00 and 13:00 are whole
        SCOPED_TRACE(since);
        AggregatedView v;
        v.Since = since;
        auto tree = Run(v);
        ASSERT_EQ(tree.size(), 2u);
        EXPECT_EQ(tree[0].Name, "hour");
        EXPECT_EQ(tree[0].Messages, q);
        EXPECT_EQ(tree[1].Messages, q);
    }
    AggregatedView late;
    late.Since = now - 5000;  // 13:11:40: 13:20 of the hour's minutes
    EXPECT_EQ(Run(late).at(0).Messages, q);
}

// Hand-written rows whose counts are NULL add nothing, in every source and both modes; the view answers.
TEST_F(AggregatedViewTest, NullCountsCountAsZero) {
    const auto acc = SeedAccount("acme");
    const auto dom = SeedDomain(acc, "acme.test");
    const auto se = SeedSenderEmail(acc, dom, "a@acme.test");
    for (const auto& id : {acc, dom, se}) {
        Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, NULL, NULL)",
             {id, am::testing::UnixOf(kNow) - 5});
    }
    Exec(
        "INSERT INTO so_domains_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
        "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, '2024-05-10', NULL, NULL, NULL, NULL)",
        {dom});
    SeedStat(se, am::testing::UnixOf(kNow) - 4, 2, 0);
    for (int64_t mode : {1, 2}) {
        SetServerLimits(mode, 0, 0, 0, 0);
        auto tree = Run({});
        ASSERT_EQ(tree.size(), 1u) << mode;
        EXPECT_EQ(tree[0].Messages, 0);
        EXPECT_EQ((*tree[0].Domains)[0].Messages, 0);
        EXPECT_EQ((*tree[0].Domains)[0].Quarantined, 0);
        EXPECT_EQ((*(*tree[0].Domains)[0].SenderEmails)[0].Messages, mode == 2 ? 2 : 1);
    }
}

TEST_F(AggregatedViewTest, Failures) {
    const auto acc = SeedAccount("acme");
    Recent(acc);
    Recent(SeedScript(acc, "s.php"));

    auto [cancelled, cancel] = base::WithCancel(Ctx());
    cancel();
    AggregatedView v;
    auto r = v.Select(cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "failed to start transaction to collect view: context canceled");
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));

    // A row that cannot be read.
    Exec("INSERT INTO so_scripts (id, account_id, script_name) VALUES ('scr-null', ?, NULL)", {acc});
    Recent("scr-null");
    EXPECT_EQ(Failure({}).rfind("failed to scan scripts: sql: Scan error on column index 2", 0), 0u);
    Exec("DELETE FROM so_scripts WHERE id = 'scr-null'");

    // The white list cannot be read: nothing is white-listed, the answer is still built.
    Exec("ALTER TABLE so_white_black_list RENAME TO so_wbl_gone");
    EXPECT_EQ(Run({}).size(), 1u);
    auto logged = LogFields("failed to get info about whitelisted objects");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["component"], "view");
    AggregatedView wl;
    wl.WhitelistedOnly = true;
    EXPECT_TRUE(Run(wl).empty());

    // The rate-limited list cannot be read: its error as it is.
    Exec("ALTER TABLE so_rate_limited RENAME TO so_rl_gone");
    EXPECT_EQ(Failure({}), "no such table: so_rate_limited");
}

}  // namespace
}  // namespace sv::activitymonitor
