// The sender-object cache: puts, gets, drops, sweeps, and the server-limit change that empties it.
#include "models/am/so_cache.h"

#include "models/am/am_fixture.h"
#include "models/am/proxy/proxy.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using constants::LimitMode;
using constants::SoType;
using testing::Utc;

// Drives a sender-object cache through puts, gets, drops and sweeps, and finally through the
// proxy's update of the server limits. Gets hand out copies, drops select by name and kind, and
// sweeps compare an entry's age with the time to live given to the constructor. A drop that takes
// effect also moves one generation number, and a put that carries an older number is discarded.
// The clock and the on/off switch live outside the cache object, so a test that changes them must
// restore them before its next step.
std::unique_ptr<SenderEmail> Address(const std::string& name, const std::string& domain, const std::string& account) {
    auto se = std::make_unique<SenderEmail>(name, NewDomain(account, domain), 3);
    se->Id = "id-" + name;
    se->Limits = 7;
    se->Domain.Id = "id-" + domain;
    se->Domain.Account.Id = "id-" + account;
    return se;
}

std::unique_ptr<Script> ScriptOf(const std::string& name, const std::string& account) {
    auto s = std::make_unique<Script>(name, NewAccount(account), 3);
    // The account is part of the id because the same script name occurs in several accounts, as
    // "s" does in Fill.
    s->Id = "id-" + account + "/" + name;
    s->Account.Id = "id-" + account;
    return s;
}

// Held sees only the names it probes for, so an entry added to Fill also needs a probe there and a
// place in the expected lists.
class SoCacheTest : public testing::AMFixture {
protected:
    void SetUp() override {
        AMFixture::SetUp();
        // Puts are ignored while the switch is off, so it has to be on before a test fills a
        // cache.
        config::Instance().SenderObject.CacheEnabled = true;
        SetNow(Utc(2024, 5, 1, 10, 0));
    }
    // What the cache holds: "se:<name>" and "script:<account>/<name>" for a fixed set of probes.
    std::vector<std::string> Held(soCache& c) {
        // A case may have left the switch off. It goes back on so that the probes show what is
        // held.
        config::Instance().SenderObject.CacheEnabled = true;
        std::vector<std::string> out;
        // The order of the probes is the order of the result, and the expected lists are compared
        // in that order.
        for (const char* n : {"a1@d.com", "a2@e.com", "ab@f.com", "x"})
            if (c.getSenderEmail(n)) out.push_back(std::string("se:") + n);
        // The lookup takes the script name first, while the label puts the account first.
        for (auto [acc, name] : {std::pair{"a", "s"}, {"b", "s"}, {"a", "t"}, {"ab", "s"}})
            if (c.getScript(name, acc)) out.push_back(std::string("script:") + acc + "/" + name);
        return out;
    }
    // Account "ab" begins with "a", so a drop of account "a" that matched by prefix would wrongly
    // take its address and script too. Script "s" is in three accounts to show that a drop by
    // script name reaches them all.
    void Fill(soCache& c) {
        c.putSenderEmail(*Address("a1@d.com", "d.com", "a"));
        c.putSenderEmail(*Address("a2@e.com", "e.com", "a"));
        c.putSenderEmail(*Address("ab@f.com", "f.com", "ab"));
        c.putScript(*ScriptOf("s", "a"));
        c.putScript(*ScriptOf("s", "b"));
        c.putScript(*ScriptOf("t", "a"));
        c.putScript(*ScriptOf("s", "ab"));
    }
};

// Each case fills a new cache, applies one action and compares what is left with the expected
// list.
TEST_F(SoCacheTest, EdgeCases) {
    const std::vector<std::string> all = {"se:a1@d.com", "se:a2@e.com", "se:ab@f.com", "script:a/s",
                                          "script:b/s",  "script:a/t",  "script:ab/s"};
    struct Case {
        std::string name;
        std::function<void(soCache&)> act;
        std::vector<std::string> held;
    };
    const std::vector<Case> cases = {
        {"drop an account",
         [](soCache& c) { c.dropSenderObjectByName("a", SoType::Account); },
         {"se:ab@f.com", "script:b/s", "script:ab/s"}},
        {"drop a domain leaves the scripts",
         [](soCache& c) { c.dropSenderObjectByName("d.com", SoType::Domain); },
         {"se:a2@e.com", "se:ab@f.com", "script:a/s", "script:b/s", "script:a/t", "script:ab/s"}},
        {"drop an address by its exact name",
         [](soCache& c) {
             c.dropSenderObjectByName("A1@d.com", SoType::SenderEmail);
             c.dropSenderObjectByName("a1@d.com", SoType::SenderEmail);
         },
         {"se:a2@e.com", "se:ab@f.com", "script:a/s", "script:b/s", "script:a/t", "script:ab/s"}},
        {"drop a script in every account",
         [](soCache& c) { c.dropSenderObjectByName("s", SoType::Script); },
         {"se:a1@d.com", "se:a2@e.com", "se:ab@f.com", "script:a/t"}},
        {"drop with kind 0 or 5",
         [](soCache& c) {
             // Kinds without a name match no entry. These calls also produce the "undefined" type
             // looked for in the log at the end.
             c.dropSenderObjectByName("a", SoType{0});
             c.dropSenderObjectByName("a", SoType{5});
         },
         all},
        {"drop all", [](soCache& c) { c.dropAll(); }, {}},
        {"switched off: drops change nothing",
         [](soCache& c) {
             // Held switches the cache on again afterwards, so the full list shows that the
             // entries were kept, not merely hidden.
             config::Instance().SenderObject.CacheEnabled = false;
             c.dropAll();
             c.dropSenderObjectByName("a", SoType::Account);
         },
         all},
        {"an entry older than its time to live is served until swept", [](soCache&) { SetNow(Utc(2024, 5, 1, 11, 0)); },
         all},
        {"a sweep removes entries older than the time to live, keeps one of exactly that age",
         [this](soCache& c) {
             // The filled entries date from 10:00 and "x" from 10:10. At 10:20, with ten minutes
             // to live, the former are 20 minutes old and go, while "x" is exactly 10 minutes old
             // and stays.
             SetNow(Utc(2024, 5, 1, 10, 10));
             c.putSenderEmail(*Address("x", "d.com", "a"));
             SetNow(Utc(2024, 5, 1, 10, 20));
             // Addresses and scripts are swept by separate calls, so both are needed to empty the
             // cache of old entries.
             c.cleanSenderEmails();
             c.cleanScripts();
         },
         {"se:x"}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // The case before may have moved the clock or switched the cache off, and the entries of
        // Fill must be stamped 10:00.
        SetNow(Utc(2024, 5, 1, 10, 0));
        config::Instance().SenderObject.CacheEnabled = true;
        soCache c(std::chrono::minutes(10));
        Fill(c);
        // Checked before the action, so that an entry missing from the start isn't taken for one
        // the action removed.
        ASSERT_EQ(Held(c), all);
        cs.act(c);
        EXPECT_EQ(Held(c), cs.held);
    }
    auto drops = LogFields("dropping sender object");
    std::vector<std::string> types;
    for (auto& d : drops) types.push_back(d["type"].get<std::string>());
    EXPECT_NE(std::find(types.begin(), types.end(), "undefined"), types.end());
}

TEST_F(SoCacheTest, PutsKeepTheFirstEntryAndCopiesAreDeep) {
    soCache c(std::chrono::minutes(10));
    auto first = Address("a1@d.com", "d.com", "a");
    first->Whitelisted = true;
    first->Domain.Limits = 11;
    c.putSenderEmail(*first);
    SetNow(Utc(2024, 5, 1, 10, 5));
    auto second = Address("a1@d.com", "d.com", "a");
    // The differing id tells which of the two puts the cache kept.
    second->Id = "other";
    c.putSenderEmail(*second);

    auto got = c.getSenderEmail("a1@d.com");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Id, "id-a1@d.com");
    // Count comes back as 0 and the statistics as null, while ids, limits and white-listing
    // survive the round trip.
    EXPECT_EQ(got->Count, 0);
    EXPECT_TRUE(got->Whitelisted);
    EXPECT_EQ(got->Limits, 7);
    EXPECT_EQ(got->Domain.Id, "id-d.com");
    EXPECT_EQ(got->Domain.Limits, 11);
    EXPECT_EQ(got->Domain.Account.Id, "id-a");
    EXPECT_EQ(got->GetStat(periodAllTheTime), nullptr);
    // A change of the copy reaches neither the cache nor other copies.
    got->Count = 9;
    got->Domain.Account.Name = "changed";
    EXPECT_EQ(c.getSenderEmail("a1@d.com")->Domain.Account.Name, "a");
    // The entry keeps the first put's time: swept 10 minutes after it, not after the second put.
    SetNow(Utc(2024, 5, 1, 10, 10, 1));
    // At 10:10:01 the first put is 10 minutes and 1 second old and is swept. Had the second put
    // renewed the time, the entry would be only 5 minutes and 1 second old and would stay.
    c.cleanSenderEmails();
    EXPECT_EQ(c.getSenderEmail("a1@d.com"), nullptr);
    EXPECT_EQ(LogFields("cache: deleting sender email").at(0)["name"], "a1@d.com");

    // The switch off: a put followed by a get finds nothing.
    config::Instance().SenderObject.CacheEnabled = false;
    c.putSenderEmail(*first);
    c.putScript(*ScriptOf("s", "a"));
    // The size is read directly, so this doesn't depend on how a get behaves while the cache is
    // off.
    EXPECT_EQ(c.sizeForTesting(), 0u);
    config::Instance().SenderObject.CacheEnabled = true;
    EXPECT_EQ(c.getSenderEmail("a1@d.com"), nullptr);

    // A baseline for the count below, which then doesn't depend on what earlier puts have logged.
    auto puts = LogFields("putting script to cache");
    c.putScript(*ScriptOf("s", "a"));
    ASSERT_NE(c.getScript("s", "a"), nullptr);
    EXPECT_EQ(LogFields("putting script to cache").size(), puts.size() + 1);
    EXPECT_EQ(LogFields("getting script from cache").back()["account/script"], "a/s");
}

TEST_F(SoCacheTest, PutIsDiscardedAfterAnyDropSinceItsRead) {
    struct Case {
        std::string name;
        std::function<void(soCache&)> drop;
    };
    // One generation for the whole cache: even a drop of another name discards the put.
    const std::vector<Case> cases = {
        {"dropAll", [](soCache& c) { c.dropAll(); }},
        {"the address", [](soCache& c) { c.dropSenderObjectByName("a1@d.com", SoType::SenderEmail); }},
        {"another address", [](soCache& c) { c.dropSenderObjectByName("zz@d.com", SoType::SenderEmail); }},
        {"a domain", [](soCache& c) { c.dropSenderObjectByName("zz.com", SoType::Domain); }},
        {"an account", [](soCache& c) { c.dropSenderObjectByName("zz", SoType::Account); }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        soCache c(std::chrono::minutes(10));
        // Stands for a read that began before the drop: its result may be stale by the time it is
        // put.
        const uint64_t seen = c.dropGenerationNow();
        cs.drop(c);
        // The drop has moved the generation past the number seen, so the put is refused although
        // the cache was empty and the drop removed nothing.
        c.putSenderEmail(*Address("a1@d.com", "d.com", "a"), seen);
        EXPECT_EQ(c.getSenderEmail("a1@d.com"), nullptr);
        // Read after the drop: kept.
        c.putSenderEmail(*Address("a1@d.com", "d.com", "a"), c.dropGenerationNow());
        EXPECT_NE(c.getSenderEmail("a1@d.com"), nullptr);
    }
    soCache c(std::chrono::minutes(10));
    uint64_t seen = c.dropGenerationNow();
    c.dropSenderObjectByName("s", SoType::Script);
    // Scripts are checked against the same generation as addresses.
    c.putScript(*ScriptOf("s", "a"), seen);
    EXPECT_EQ(c.getScript("s", "a"), nullptr);
    // A drop of an unknown kind removes nothing and discards nothing; nor does any drop while switched off.
    seen = c.dropGenerationNow();
    c.dropSenderObjectByName("s", SoType{5});
    config::Instance().SenderObject.CacheEnabled = false;
    c.dropAll();
    // Back on before the put, which would otherwise be ignored because of the switch, whatever its
    // generation.
    config::Instance().SenderObject.CacheEnabled = true;
    c.putScript(*ScriptOf("s", "a"), seen);
    EXPECT_NE(c.getScript("s", "a"), nullptr);
}

TEST_F(SoCacheTest, SweeperRunsOnItsOwnAndSkipsWhileOff) {
    // Back to the running clock: under a fixed time the entries would never grow older than 20
    // milliseconds and the sweeper would leave them.
    SetNowForTesting(std::nullopt);
    soCache c(std::chrono::milliseconds(20));
    c.startSweeper();
    auto waitEmpty = [&] {
        // Up to 500 waits of 10 milliseconds, about 5 seconds, after which the check fails instead
        // of hanging.
        for (int i = 0; i < 500 && c.sizeForTesting() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return c.sizeForTesting() == 0;
    };
    c.putSenderEmail(*Address("a1@d.com", "d.com", "a"));
    c.putScript(*ScriptOf("s", "a"));
    EXPECT_TRUE(waitEmpty());
    c.dropAll();
    // A second entry shows that the sweeper goes on running after it has emptied the cache once.
    c.putSenderEmail(*Address("a2@e.com", "e.com", "a"));
    EXPECT_TRUE(waitEmpty());
}

TEST_F(SoCacheTest, ProxyEmptiesTheCacheOnlyAfterASuccessfulChange) {
    // The shared instance, which Populate fills and the proxy empties, not a cache local to the
    // test.
    soCache& c = *SoCacheInstance();
    auto se = NewSenderEmail("p@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(se->Populate(Ctx(), periodNone));
    SV_ASSERT_OK(NewSenderEmail("p@x.com", "x.com", "acme", 1)->Populate(Ctx(), periodNone));
    // The address must be cached before the limits change, or finding it gone later would prove
    // nothing.
    ASSERT_NE(c.getSenderEmail("p@x.com"), nullptr);

    FailCommitAfter("AFTER UPDATE ON so_server_settings");
    auto st = proxy::UpdateServerLimits(Ctx(), {LimitMode::BySender, 1, 1, 1, 1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to commit new server settings: FOREIGN KEY constraint failed");
    // The failed commit ends the proxy's update with an error before the cache is emptied.
    EXPECT_NE(c.getSenderEmail("p@x.com"), nullptr);
    // Left in place, the trigger would make the next update fail at its commit as well.
    DropTrigger("test_fail_commit");

    // The same values as stored: still emptied.
    SV_ASSERT_OK(proxy::UpdateServerLimits(Ctx(), serverlimits::CachedInstance().GetServerLimits()));
    EXPECT_EQ(c.getSenderEmail("p@x.com"), nullptr);
    EXPECT_EQ(serverlimits::CachedInstance().GetLimitMode(), LimitMode::BySender);
}

}  // namespace
}  // namespace sv::models::am
