// The find-or-create chain that sender addresses and scripts share: which outcome reaches the cache, and which ids
// the chain ends with.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/am/am_fixture.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "models/am/so_cache.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

class EdgeChainTest : public testing::AMFixture {};

TEST_F(EdgeChainTest, OnlyAChainStoredBeforeReachesTheCache) {
    enum class Before { Nothing, Stored, StoredDuringTheInsert };
    struct Kind {
        std::string name;
        std::string table;
        // Seeds the edge row; returns its id.
        std::function<std::string(const std::string& acc, const std::string& dom)> seed;
        // A trigger that stores the edge row (id "stored-id", parents "other-acc" / "other-dom" where the kind's
        // lookup allows it) just before our own insert.
        std::string otherWriter;
        std::function<std::unique_ptr<EdgeSenderObject>()> make;
        std::function<std::string()> cachedId;  // "" when not cached
        // The ids of the objects above, nearest first.
        std::function<std::vector<std::string>(const EdgeSenderObject&)> parentIds;
    };
    const std::vector<Kind> kinds = {
        {"sender address", "so_sender_emails",
         [](const std::string& acc, const std::string& dom) { return SeedSenderEmail(acc, dom, "s@x.com"); },
         "CREATE TRIGGER other_writer BEFORE INSERT ON so_sender_emails WHEN NOT EXISTS (SELECT 1 FROM "
         "so_sender_emails WHERE sender_email = 's@x.com') BEGIN INSERT INTO so_sender_emails (id, account_id, "
         "domain_id, sender_email) VALUES ('stored-id', 'other-acc', 'other-dom', 's@x.com'); END",
         [] { return std::unique_ptr<EdgeSenderObject>(NewSenderEmail("s@x.com", "x.com", "acme", 1)); },
         [] {
             auto hit = SoCacheInstance()->getSenderEmail("s@x.com");
             return hit ? hit->Id : std::string();
         },
         [](const EdgeSenderObject& e) {
             const auto& se = dynamic_cast<const SenderEmail&>(e);
             return std::vector<std::string>{se.Domain.Id, se.Domain.Account.Id};
         }},
        // A script is looked up through its account's name, so the other writer's row has our account.
        {"script", "so_scripts", [](const std::string& acc, const std::string&) { return SeedScript(acc, "run.php"); },
         "CREATE TRIGGER other_writer BEFORE INSERT ON so_scripts WHEN NOT EXISTS (SELECT 1 FROM so_scripts WHERE "
         "script_name = 'run.php') BEGIN INSERT INTO so_scripts (id, account_id, script_name) VALUES ('stored-id', "
         "NEW.account_id, 'run.php'); END",
         [] { return std::unique_ptr<EdgeSenderObject>(NewScript("run.php", "acme", 1)); },
         [] {
             auto hit = SoCacheInstance()->getScript("run.php", "acme");
             return hit ? hit->Id : std::string();
         },
         [](const EdgeSenderObject& e) { return std::vector<std::string>{dynamic_cast<const Script&>(e).Account.Id}; }},
    };
    config::Instance().SenderObject.CacheEnabled = true;
    for (const Kind& k : kinds) {
        for (Before before : {Before::Nothing, Before::Stored, Before::StoredDuringTheInsert}) {
            static const char* const kBefore[] = {"nothing stored", "stored", "stored during our insert"};
            SCOPED_TRACE(k.name + ", " + kBefore[static_cast<int>(before)]);
            DropSenderObjectsCache();
            Exec("DROP TRIGGER IF EXISTS other_writer");
            for (const char* t : {"so_sender_emails", "so_scripts", "so_domains", "so_accounts"}) {
                Exec(std::string("DELETE FROM ") + t);
            }
            const std::string acc = SeedAccount("acme");
            const std::string dom = SeedDomain(acc, "x.com");
            std::string want;
            if (before == Before::Stored) want = k.seed(acc, dom);
            if (before == Before::StoredDuringTheInsert) {
                Exec(k.otherWriter);
                want = "stored-id";
            }

            auto edge = k.make();
            SV_ASSERT_OK(edge->Populate(Ctx(), periodNone));
            if (before == Before::Nothing) {
                EXPECT_FALSE(edge->Id.empty());
                // Stored just now: the next request finds it (with its white-list flag) and caches it.
                EXPECT_EQ(k.cachedId(), "");
            } else {
                EXPECT_EQ(edge->Id, want);
                EXPECT_EQ(k.cachedId(), want);
            }
            EXPECT_EQ(One("SELECT count(*) FROM " + k.table), "1");
            // The objects above keep the ids found by their names, whatever the edge row says.
            std::vector<std::string> parents = k.parentIds(*edge);
            EXPECT_EQ(parents.back(), acc);
            if (parents.size() == 2) {
                EXPECT_EQ(parents.front(), dom);
            }
        }
    }
}

}  // namespace
}  // namespace sv::models::am
