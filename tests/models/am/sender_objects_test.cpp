// Finding or creating sender objects: names, rows, races, the cache and the white list.
#include <utility>

#include "models/am/am_fixture.h"
#include "models/am/errors.h"
#include "models/am/proxy/proxy.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "models/am/typed_sender_object.h"
#include "models/am/white_black_list.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using constants::LimitMode;
using constants::SoType;
using testing::StatementLog;

// Follows Populate, which takes an object that has only names, finds or inserts the rows of its
// account, domain and address or script, and fills in ids, limits and white-list flags. The
// results are compared with the tables, the log and the recorded SQL statements. With the cache
// on, a chain whose rows were found is put there, and the constructor for the same address, domain
// and account starts from a copy of it. That is why the tests build a new object for each message
// and seed rows when they need a cached chain.
class SenderObjectsTest : public testing::AMFixture {};

TEST_F(SenderObjectsTest, UnmanagedNamesAreFoundAgain) {
    auto first = NewSenderEmail("", "", "acme", 1);
    // periodNone asks for the identity only: ids, limits and flags, without reading statistics.
    SV_ASSERT_OK(first->Populate(Ctx(), periodNone));
    EXPECT_EQ(Rows("SELECT account_name FROM so_accounts"), std::vector<std::string>{"acme"});
    EXPECT_EQ(Rows("SELECT domain_name FROM so_domains"), std::vector<std::string>{"acme:UNMANAGED"});
    EXPECT_EQ(Rows("SELECT sender_email FROM so_sender_emails"),
              std::vector<std::string>{"acme:acme:UNMANAGED:UNMANAGED"});
    // The id is generated, so only its length can be checked.
    EXPECT_EQ(first->Id.size(), 36u);
    // at(0) throws if nothing was logged, which fails the test instead of reading past the end.
    EXPECT_EQ(LogFields("creating so account").at(0)["accountName"], "acme");
    auto created = LogFields("create so sender email");
    ASSERT_EQ(created.size(), 1u);
    // Comparing the dumped text fixes the order of the fields and rules out additional ones.
    EXPECT_EQ(created[0].dump(),
              R"({"senderEmail":"acme:acme:UNMANAGED:UNMANAGED","domain":"acme:UNMANAGED","account":"acme"})");

    auto second = NewSenderEmail("", "", "acme", 1);
    SV_ASSERT_OK(second->Populate(Ctx(), periodNone));
    // The replacement names depend on nothing but the account name, so a second message without
    // address and domain arrives at the same three rows and no further creation is logged.
    EXPECT_EQ(second->Id, first->Id);
    EXPECT_EQ(second->Domain.Id, first->Domain.Id);
    EXPECT_EQ(second->Domain.Account.Id, first->Domain.Account.Id);
    EXPECT_EQ(One("SELECT count(*) FROM so_sender_emails"), "1");
    EXPECT_EQ(LogFields("creating so account").size(), 1u);
}

TEST_F(SenderObjectsTest, NewRowsTakeTheServerDefaults) {
    // After the mode come the limits for account, domain, address and script, each with its own
    // number so that a mix-up of levels shows.
    SetServerLimits(1, 10, 20, 30, 40);
    auto se = NewSenderEmail("a@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(se->Populate(Ctx(), periodNone));
    EXPECT_EQ(se->Limits, 30);
    EXPECT_EQ(se->Domain.Limits, 20);
    EXPECT_EQ(se->Domain.Account.Limits, 10);
    // The rows keep -1, which stands for the server default, while the objects above already hold
    // the resolved 30 and 20. UNION ALL is needed because a plain UNION would merge the two equal
    // rows into one.
    EXPECT_EQ(Rows("SELECT limits FROM so_sender_emails UNION ALL SELECT limits FROM so_domains"),
              (std::vector<std::string>{"-1", "-1"}));
    auto script = NewScript("mail.php", "acme", 1);
    SV_ASSERT_OK(script->Populate(Ctx(), periodNone));
    EXPECT_EQ(script->Limits, 40);
    // The script and the address share one account row.
    EXPECT_EQ(script->Account.Id, se->Domain.Account.Id);
    // An own limit is read as stored; -1 as the default.
    Exec("UPDATE so_scripts SET limits = 7");
    // A new object is needed, since the limit is read from the row by Populate.
    auto again = NewScript("mail.php", "acme", 1);
    SV_ASSERT_OK(again->Populate(Ctx(), periodNone));
    EXPECT_EQ(again->Limits, 7);
    EXPECT_EQ(again->Id, script->Id);
}

TEST_F(SenderObjectsTest, AddressFirstSeenUnderAnotherAccountKeepsItsRow) {
    auto fromA = NewSenderEmail("s@shared.com", "shared.com", "a", 1);
    SV_ASSERT_OK(fromA->Populate(Ctx(), periodNone));
    // The same address arrives with another domain and another account.
    auto fromB = NewSenderEmail("s@shared.com", "b.com", "b", 1);
    SV_ASSERT_OK(fromB->Populate(Ctx(), periodNone));

    // Addresses are looked up by the address alone, so B gets A's row, and that row goes on naming
    // account A.
    EXPECT_EQ(fromB->Id, fromA->Id);
    EXPECT_EQ(One("SELECT a.account_name FROM so_sender_emails se JOIN so_accounts a ON a.id = se.account_id"), "a");
    // The parents are those of B's message, found or created by name.
    EXPECT_EQ(fromB->Domain.Id, One("SELECT id FROM so_domains WHERE domain_name = 'b.com'"));
    EXPECT_EQ(fromB->Domain.Account.Id, One("SELECT id FROM so_accounts WHERE account_name = 'b'"));
    SV_ASSERT_OK(fromB->IncrementHamMessages(Ctx()));
    // One increment writes a row for each level, in the order address, domain, account. The
    // address part lands on the shared row, while the other two are charged to B.
    EXPECT_EQ(Rows("SELECT so_id FROM so_stats ORDER BY id"),
              (std::vector<std::string>{fromA->Id, fromB->Domain.Id, fromB->Domain.Account.Id}));
}

TEST_F(SenderObjectsTest, LostInsertRaceEndsWithTheStoredRow) {
    config::Instance().SenderObject.CacheEnabled = true;
    // Account and domain exist beforehand, so the address is the only row left to insert and the
    // race happens there.
    const std::string acc = SeedAccount("acme");
    SeedDomain(acc, "x.com");
    // Another writer stores the address between our lookup and our insert.
    Exec(
        "CREATE TRIGGER other_writer BEFORE INSERT ON so_sender_emails WHEN NEW.sender_email = 'r@x.com' AND "
        "NOT EXISTS (SELECT 1 FROM so_sender_emails WHERE sender_email = 'r@x.com') BEGIN "
        "INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES "
        "('stored-id', 'other-acc', 'other-dom', 'r@x.com'); END");
    // The lookup finds nothing, then the insert fires the trigger, which stores 'stored-id' first.
    // The object's own insert finds the address taken, and the row has to be read again.
    auto se = NewSenderEmail("r@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(se->Populate(Ctx(), periodNone));
    EXPECT_EQ(se->Id, "stored-id");
    // The stored row names other-dom and other-acc, yet the parents stay those resolved for this
    // message.
    EXPECT_EQ(se->Domain.Id, "dom-x.com");
    EXPECT_EQ(se->Domain.Account.Id, acc);
    EXPECT_EQ(One("SELECT count(*) FROM so_sender_emails"), "1");
    // The re-read row is cached like any found one.
    auto hit = SoCacheInstance()->getSenderEmail("r@x.com");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->Id, "stored-id");
}

TEST_F(SenderObjectsTest, ConcurrentCreatorsShareOneRow) {
    std::vector<std::unique_ptr<SenderEmail>> objects;
    // The objects are built before the threads start, so the threads compete inside Populate only.
    for (int i = 0; i < 4; ++i) objects.push_back(NewSenderEmail("c@x.com", "x.com", "acme", 1));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (auto& o : objects) {
        threads.emplace_back([&o, &ok] {
            // Each thread has an object of its own. The counter is shared between them and
            // therefore atomic.
            if (o->Populate(Ctx(), periodLastHour)) ++ok;
        });
    }
    // All threads must have ended before the counter and the objects are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    // Any of the three levels can lose the race, and each must end with one row that all four
    // objects point to.
    EXPECT_EQ(One("SELECT count(*) FROM so_sender_emails"), "1");
    EXPECT_EQ(One("SELECT count(*) FROM so_domains"), "1");
    EXPECT_EQ(One("SELECT count(*) FROM so_accounts"), "1");
    for (auto& o : objects) {
        EXPECT_EQ(o->Id, One("SELECT id FROM so_sender_emails"));
        EXPECT_EQ(o->Domain.Account.Id, One("SELECT id FROM so_accounts"));
        // No message has been counted yet, but a requested period still gets its statistics
        // record, so null means that the period was not loaded.
        EXPECT_NE(o->GetStat(periodLastHour), nullptr);
    }
}

TEST_F(SenderObjectsTest, CacheHitRunsNoIdentityQuery) {
    config::Instance().SenderObject.CacheEnabled = true;
    SetServerLimits(1, 0, 0, 5, 0);
    const std::string acc = SeedAccount("acme");
    const std::string dom = SeedDomain(acc, "x.com");
    const std::string se = SeedSenderEmail(acc, dom, "k@x.com");
    // The rows were seeded, so this Populate finds the whole chain and puts it into the cache.
    SV_ASSERT_OK(NewSenderEmail("k@x.com", "x.com", "acme", 1)->Populate(Ctx(), periodNone));

    // The constructor takes ids and limits from the cached entry, so they are there before
    // Populate. The count of 9 belongs to the new message and must not be replaced by the 1 of the
    // earlier one.
    auto copy = NewSenderEmail("k@x.com", "x.com", "acme", 9);
    EXPECT_EQ(copy->Count, 9);
    EXPECT_EQ(copy->Id, se);
    EXPECT_EQ(copy->Limits, 5);
    EXPECT_EQ(copy->Domain.Id, dom);
    EXPECT_EQ(copy->Domain.Account.Name, "acme");
    // Statistics do not come with the cached copy; Populate reads them when a period is asked for.
    EXPECT_EQ(copy->GetStat(periodLastHour), nullptr);

    StatementLog::Instance().Start();
    SV_ASSERT_OK(copy->Populate(Ctx(), periodNone));
    EXPECT_EQ(StatementLog::Instance().Stop(), std::vector<std::string>{});
    StatementLog::Instance().Start();
    SV_ASSERT_OK(copy->Populate(Ctx(), periodLastHour));
    auto statements = StatementLog::Instance().Stop();
    // The three statements match the three objects in the chain: address, domain and account. All
    // of them read so_stats, so even now no identity is looked up again.
    ASSERT_EQ(statements.size(), 3u);
    for (const auto& s : statements) EXPECT_NE(s.find("FROM so_stats"), std::string::npos) << s;
}

TEST_F(SenderObjectsTest, CachedAddressServesOnlyItsOwnDomainAndAccount) {
    // A's chain is cached; B's messages from the same address go the database way every time, as with the cache
    // off: the address's row, B's domain and B's account.
    for (bool cache : {false, true}) {
        config::Instance().SenderObject.CacheEnabled = cache;
        // The suffix gives each pass its own names, so rows left by the pass without the cache do
        // not influence the one with it.
        const std::string n = cache ? "1" : "0";
        const std::string address = "shared" + n + "@s.test";
        // Two rounds are needed: the first creates the rows, and a freshly created chain is not
        // cached. The second finds them and fills the cache if it is on.
        for (int i = 0; i < 2; ++i)
            SV_ASSERT_OK(NewSenderEmail(address, "s" + n + ".test", "a" + n, 1)->Populate(Ctx(), periodNone));
        // The pairs differ from A's chain in both names, in the account only and in the domain
        // only. One differing name is enough to make the cached entry unusable.
        for (const auto& [domain, account] : std::vector<std::pair<std::string, std::string>>{
                 {"b" + n + ".test", "b" + n}, {"s" + n + ".test", "b" + n}, {"b" + n + ".test", "a" + n}}) {
            auto fromB = NewSenderEmail(address, domain, account, 1);
            EXPECT_EQ(fromB->Domain.Name, domain);
            EXPECT_EQ(fromB->Domain.Account.Name, account);
            SV_ASSERT_OK(fromB->Populate(Ctx(), periodNone));
            // The address row is shared with A, while domain and account are the ones named in the
            // message.
            EXPECT_EQ(fromB->Id, One("SELECT id FROM so_sender_emails WHERE sender_email = ?", {address}));
            EXPECT_EQ(fromB->Domain.Id, One("SELECT id FROM so_domains WHERE domain_name = ?", {domain}));
            EXPECT_EQ(fromB->Domain.Account.Id, One("SELECT id FROM so_accounts WHERE account_name = ?", {account}));
        }
        // The entry still holds A's chain, and A's messages still hit it.
        if (cache) {
            auto hit = SoCacheInstance()->getSenderEmail(address);
            ASSERT_NE(hit, nullptr);
            // The literal names are right because this branch runs only in the pass where n is
            // "1".
            EXPECT_EQ(hit->Domain.Name, "s1.test");
            EXPECT_EQ(hit->Domain.Account.Name, "a1");
            StatementLog::Instance().Start();
            SV_ASSERT_OK(NewSenderEmail(address, "s1.test", "a1", 1)->Populate(Ctx(), periodNone));
            EXPECT_EQ(StatementLog::Instance().Stop(), std::vector<std::string>{});
        }
    }
}

// A writer that commits and drops between a request's identity queries and its put: the put is discarded, so the
// next request reads the change instead of the copy of what was read before it.
TEST_F(SenderObjectsTest, ChangeBetweenReadAndPutIsNotLostToTheCache) {
    config::Instance().SenderObject.CacheEnabled = true;
    // These helpers write through the models' own functions and not with Exec, because those
    // functions also drop what is cached. A plain UPDATE would change the table without the cache
    // noticing.
    auto limit = [](const std::string& kind, const std::string& id, int64_t value) {
        auto so = NewTypedSenderObject(kind, id);
        SV_ASSERT_OK(so);
        SV_ASSERT_OK((*so)->UpdateLimit(Ctx(), value));
    };
    auto list = [](SoType kind, const std::string& name, bool on) {
        auto rec = NewWhitelistRecord(kind, name);
        SV_ASSERT_OK(on ? rec.Create(Ctx()) : rec.Delete(Ctx()));
    };
    auto defaults = [] {
        // C++ requires designated initializers in the order of declaration, so Script stands
        // before SenderEmail. Their values are therefore 4 and 3, which the two cases on server
        // defaults look for.
        SV_ASSERT_OK(proxy::UpdateServerLimits(
            Ctx(), {.LimitMode = LimitMode::BySender, .Account = 1, .Domain = 2, .Script = 4, .SenderEmail = 3}));
    };
    struct Ids {
        std::string name, acc, dom, se, script;
    };
    struct Case {
        std::string name;
        bool script;
        // write runs in the middle of the first request. changed must then be false for that
        // request and true for the ones after it.
        std::function<void(const Ids&)> write;
        std::function<bool(const senderObject&)> changed;  // the edge object of the next request
    };
    // The written limits, 3 to 8, all differ from the defaults of 0 that each case starts with, so
    // changed cannot be true before the write.
    const std::vector<Case> cases = {
        {"address white-listed", false, [&](const Ids& c) { list(SoType::SenderEmail, c.name, true); },
         [](const senderObject& o) { return o.Whitelisted; }},
        {"address off the list", false, [&](const Ids& c) { list(SoType::SenderEmail, c.name, false); },
         [](const senderObject& o) { return !o.Whitelisted; }},
        {"domain white-listed", false, [&](const Ids& c) { list(SoType::Domain, "d-" + c.name, true); },
         [](const senderObject& o) { return dynamic_cast<const SenderEmail&>(o).Domain.Whitelisted; }},
        {"address limit", false, [&](const Ids& c) { limit("sender_email", c.se, 5); },
         [](const senderObject& o) { return o.Limits == 5; }},
        {"domain limit", false, [&](const Ids& c) { limit("domain", c.dom, 6); },
         [](const senderObject& o) { return dynamic_cast<const SenderEmail&>(o).Domain.Limits == 6; }},
        {"account limit", false, [&](const Ids& c) { limit("account", c.acc, 7); },
         [](const senderObject& o) { return dynamic_cast<const SenderEmail&>(o).Domain.Account.Limits == 7; }},
        {"server defaults, address", false, [&](const Ids&) { defaults(); },
         [](const senderObject& o) { return o.Limits == 3; }},
        {"script limit", true, [&](const Ids& c) { limit("script", c.script, 8); },
         [](const senderObject& o) { return o.Limits == 8; }},
        {"server defaults, script", true, [&](const Ids&) { defaults(); },
         [](const senderObject& o) { return o.Limits == 4; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases on server defaults leave 1 to 4 behind, so the defaults are set back to 0 each
        // time.
        SetServerLimits(1, 0, 0, 0, 0);
        Ids ids;
        // A fresh name per case means that no earlier entry can answer the first request.
        ids.name = "c" + std::to_string(++n);
        ids.acc = SeedAccount("a-" + ids.name);
        ids.dom = SeedDomain(ids.acc, "d-" + ids.name);
        // With its rows in place the chain is found and not created, which is what brings the
        // request to a put and so to the hook. The same string serves as address and as script
        // name.
        ids.se = SeedSenderEmail(ids.acc, ids.dom, ids.name);
        ids.script = SeedScript(ids.acc, ids.name);
        // The case that takes an address off the list needs an entry to delete, and the first
        // request has to see it.
        if (c.name == "address off the list") SeedList("sender_email", ids.name, 1);
        // Each request builds its own object, because the constructor is where a cached copy is
        // picked up.
        auto make = [&]() -> std::unique_ptr<EdgeSenderObjectAPI> {
            if (c.script) return NewScript(ids.name, "a-" + ids.name, 1);
            return NewSenderEmail(ids.name, "d-" + ids.name, "a-" + ids.name, 1);
        };

        bool fired = false;
        SoCacheInstance()->setPutHookForTesting([&] {
            // exchange sets the flag before the write starts, so the write happens once, even if
            // it led to another put itself.
            if (!std::exchange(fired, true)) c.write(ids);
        });
        auto first = make();
        SV_ASSERT_OK(first->Populate(Ctx(), periodNone));
        // The hook refers to locals of this iteration and must not outlive them. The next request
        // also needs an undisturbed put.
        SoCacheInstance()->setPutHookForTesting({});
        ASSERT_TRUE(fired);
        // The first request still answers with what it had read; only its copy for the cache is
        // thrown away.
        EXPECT_FALSE(c.changed(dynamic_cast<const senderObject&>(*first))) << "read before the change";

        auto next = make();
        SV_ASSERT_OK(next->Populate(Ctx(), periodNone));
        EXPECT_TRUE(c.changed(dynamic_cast<const senderObject&>(*next)));
        // That put was kept: a third request is served the change from the cache.
        StatementLog::Instance().Start();
        // The object is built while statements are being recorded, so the constructor is held to
        // running no query as well.
        auto third = make();
        SV_ASSERT_OK(third->Populate(Ctx(), periodNone));
        EXPECT_EQ(StatementLog::Instance().Stop(), std::vector<std::string>{});
        EXPECT_TRUE(c.changed(dynamic_cast<const senderObject&>(*third)));
    }
}

TEST_F(SenderObjectsTest, WhiteListFlag) {
    config::Instance().SenderObject.CacheEnabled = true;
    // Listed before the first message: not white-listed for that one, and the fresh chain is not cached.
    SeedList("sender_email", "w@x.com", 1);
    SeedList("domain", "x.com", 1);
    auto first = NewSenderEmail("w@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(first->Populate(Ctx(), periodNone));
    EXPECT_FALSE(first->IsWhitelisted());
    EXPECT_FALSE(first->Domain.IsWhitelisted());
    EXPECT_EQ(SoCacheInstance()->getSenderEmail("w@x.com"), nullptr);

    // The rows exist by now, so this message reads them together with the list entries, gets both
    // flags and is cached with them.
    auto second = NewSenderEmail("w@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(second->Populate(Ctx(), periodNone));
    EXPECT_TRUE(second->IsWhitelisted());
    EXPECT_TRUE(second->Domain.IsWhitelisted());
    auto cached = SoCacheInstance()->getSenderEmail("w@x.com");
    ASSERT_NE(cached, nullptr);
    EXPECT_TRUE(cached->IsWhitelisted());

    // Black-list rows, and list rows of another kind, never set the flag.
    const std::string acc = SeedAccount("b");
    SeedSenderEmail(acc, SeedDomain(acc, "y.com"), "b@y.com");
    SeedList("sender_email", "b@y.com", 2);
    SeedList("domain", "y.com", 2);
    // The name matches the address but the kind is domain, so it must not mark the address.
    SeedList("domain", "b@y.com", 1);
    auto black = NewSenderEmail("b@y.com", "y.com", "b", 1);
    SV_ASSERT_OK(black->Populate(Ctx(), periodNone));
    EXPECT_FALSE(black->IsWhitelisted());
    EXPECT_FALSE(black->Domain.IsWhitelisted());
    // An expired entry still counts: the join looks at the list type only.
    SeedList("sender_email", "b@y.com", 1);
    Exec("UPDATE so_white_black_list SET expiration_date = 1 WHERE list_type = 1");
    // With the cache on, the entry from the previous Populate could answer with the old flag, and
    // the list would not be read.
    config::Instance().SenderObject.CacheEnabled = false;
    auto expired = NewSenderEmail("b@y.com", "y.com", "b", 1);
    SV_ASSERT_OK(expired->Populate(Ctx(), periodNone));
    EXPECT_TRUE(expired->IsWhitelisted());
}

TEST_F(SenderObjectsTest, ScriptsAreFoundPerAccount) {
    const std::string a = SeedAccount("a");
    const std::string sa = SeedScript(a, "mail.php");
    auto same = NewScript("mail.php", "a", 1);
    SV_ASSERT_OK(same->Populate(Ctx(), periodNone));
    EXPECT_EQ(same->Id, sa);
    // Script names are not unique across accounts: the same name under "b" gets a row of its own,
    // where an address would have shared the existing one.
    auto other = NewScript("mail.php", "b", 1);
    SV_ASSERT_OK(other->Populate(Ctx(), periodNone));
    EXPECT_NE(other->Id, sa);
    EXPECT_EQ(One("SELECT count(*) FROM so_scripts WHERE script_name = 'mail.php'"), "2");
}

TEST_F(SenderObjectsTest, EmptyNamesFail) {
    struct Case {
        std::unique_ptr<EdgeSenderObjectAPI> so;
        const base::Error* err;
    };
    // A unique_ptr cannot be copied out of an initializer list, so the cases are pushed one at a
    // time.
    std::vector<Case> cases;
    // An empty script name is reported with the address error; ErrEmptyName stands for an empty
    // account name, as the next two cases show.
    cases.push_back({NewScript("", "acme", 1), &ErrEmptyAddress()});
    cases.push_back({NewScript("mail.php", "", 1), &ErrEmptyName()});
    cases.push_back({NewSenderEmail("a@x.com", "x.com", "", 1), &ErrEmptyName()});
    for (auto& c : cases) {
        auto st = c.so->Populate(Ctx(), periodNone);
        ASSERT_FALSE(st);
        EXPECT_TRUE(base::Is(st.error(), *c.err)) << st.error().Text();
        // Equal text means that the error arrives without any context added on the way up.
        EXPECT_EQ(st.error().Text(), c.err->Text());
    }
    // The first case has a valid account name, yet not even that account may be left in the table
    // when the script name is refused.
    EXPECT_EQ(One("SELECT count(*) FROM so_accounts"), "0");
}

TEST_F(SenderObjectsTest, NewTypedSenderObject) {
    const std::string acc = SeedAccount("acme");
    // Here the object is found by kind and row id, not by name, and its name is read from the row.
    auto updater = NewTypedSenderObject("account", acc);
    SV_ASSERT_OK(updater);
    // The result is held through an updater interface, so reaching the fields takes a
    // dynamic_cast. The pointer form gives null on a mismatch, which the next check catches, while
    // the reference form used for the script below throws.
    const auto* found = dynamic_cast<const senderObject*>(updater->get());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Id, acc);
    EXPECT_EQ(found->Name, "acme");
    EXPECT_EQ(found->Type, SoType::Account);
    EXPECT_EQ(found->Limits, 0);
    EXPECT_EQ(found->GetParent(), nullptr);

    const std::string script = SeedScript(acc, "mail.php");
    auto s = NewTypedSenderObject("script", script);
    SV_ASSERT_OK(s);
    EXPECT_EQ(dynamic_cast<const senderObject&>(**s).Name, "mail.php");

    struct Case {
        std::string kind, id;
        const base::Error* err;
    };
    // Kinds are matched exactly, so "Account" and "email" are unknown. An id counts only within
    // its own kind: the account's id looked up as a domain does not exist.
    for (const auto& c : std::vector<Case>{{"Account", acc, &ErrUnknownSenderObjectType()},
                                           {"email", acc, &ErrUnknownSenderObjectType()},
                                           {"account", "no-such-id", &ErrSenderObjectDoesNotExist()},
                                           {"domain", acc, &ErrSenderObjectDoesNotExist()}}) {
        auto r = NewTypedSenderObject(c.kind, c.id);
        ASSERT_FALSE(r) << c.kind;
        EXPECT_TRUE(r.error().SameAs(*c.err)) << c.kind << ": " << r.error().Text();
    }
}

}  // namespace
}  // namespace sv::models::am
