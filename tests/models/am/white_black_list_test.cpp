// White- and black-list entries, and cache drops around limit and list changes.
#include "models/am/white_black_list.h"

#include <sqlite3.h>

#include <atomic>

#include "models/am/am_fixture.h"
#include "models/am/errors.h"
#include "models/am/init.h"
#include "models/am/sender_email.h"
#include "models/am/typed_sender_object.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using constants::SoType;
using constants::SoWBListType;

// Sets up list changes that can be checked against both the table and the process-wide object
// cache. CacheStale plants an entry, a Create, Delete or UpdateLimit call is made, and Cached
// tells whether the entry is still there.
class WhiteBlackListTest : public testing::AMFixture {
protected:
    void SetUp() override {
        AMFixture::SetUp();
        // A fixed clock lets tests compare expiry times with "now" to the exact second.
        SetNow(testing::Utc(2024, 5, 1, 14, 35, 0));
    }

    // Takes raw numbers so that values outside the supported range, such as kind 5 or list type 3,
    // can be passed in. Kind 3 is a sender email and list type 1 the whitelist. Leaving out expiry
    // gives a zero time, which Create treats as not set.
    static WhiteBlackList Rec(uint64_t soType, std::string name, uint64_t listType, SysTime expiry = {}) {
        WhiteBlackList r;
        r.SoType = SoType{soType};
        r.SoName = std::move(name);
        r.ListType = SoWBListType{listType};
        r.ExpirationDate = expiry;
        return r;
    }
    // Puts the entry straight into the cache without a database row; the "stale-" id marks it as
    // not loaded from there.
    static void CacheStale(const std::string& name) {
        SenderEmail se(name, NewDomain("acme", "x.com"), 1);
        se.Id = "stale-" + name;
        SoCacheInstance()->putSenderEmail(se);
    }
    static bool Cached(const std::string& name) { return SoCacheInstance()->getSenderEmail(name) != nullptr; }
};

// Create checks the kind, then the list type, then the name: kind 5 with an empty name reports the
// kind, and list type 3 with an empty name reports the list type. Delete words an unsupported kind
// differently but shares the empty name error.
TEST_F(WhiteBlackListTest, RefusedRequests) {
    config::Instance().SenderObject.CacheEnabled = true;
    struct Case {
        WhiteBlackList rec;
        bool create;
        std::string err;
    };
    const std::vector<Case> cases = {
        {Rec(5, "a@x.com", 1), true, "5 is unsupported sender object type"},
        {Rec(5, "", 1), true, "5 is unsupported sender object type"},
        {Rec(0, "a@x.com", 1), true, "0 is unsupported sender object type"},
        {Rec(3, "a@x.com", 3), true, "3 is unsupported list type"},
        {Rec(3, "", 3), true, "3 is unsupported list type"},
        {Rec(3, "", 1), true, "empty name"},
        {Rec(7, "a@x.com", 1), false, "unsupported soType: 7"},
        {Rec(3, "", 1), false, "empty name"},
    };
    // Iterates by copy because Create writes to its record, as CreateExpiry shows, while the table
    // is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.err);
        CacheStale("a@x.com");
        // Some cases carry an empty name, so an entry under that key is needed to see whether it
        // gets dropped too.
        CacheStale("");
        auto st = c.create ? c.rec.Create(Ctx()) : c.rec.Delete(Ctx());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.err);
        if (c.err == "empty name") {
            // Compares the error's identity as well, since callers may test for ErrEmptyName
            // rather than its text.
            EXPECT_TRUE(st.error().SameAs(ErrEmptyName()));
        }
        // The drop happens before the checks; a kind outside 1-4 drops nothing.
        if (constants::Supported(c.rec.SoType)) {
            EXPECT_FALSE(Cached(c.rec.SoName));
        }
        // Entries survive the cases with an unsupported kind, so the cache is emptied before the
        // next case.
        SoCacheInstance()->clearForTesting();
    }
    EXPECT_EQ(One("SELECT count(*) FROM so_white_black_list"), "0");
}

// 1893456000 is 2030-01-01 00:00:00 UTC, the default expiry. It replaces a missing expiry and one
// that lies in the past. An expiry equal to the current second is kept, and so is one in 2031, so
// the default is not an upper limit.
TEST_F(WhiteBlackListTest, CreateExpiry) {
    struct Case {
        SysTime given;
        int64_t stored;
    };
    const SysTime y2031 = testing::Utc(2031, 3, 1);
    for (const auto& c : std::vector<Case>{{Now() - std::chrono::hours(24), 1893456000},
                                           {SysTime{}, 1893456000},
                                           {y2031, testing::UnixOf(y2031)},
                                           {Now(), testing::UnixOf(Now())}}) {
        // One() is meant to read a single row, so the previous case's row has to go first.
        Exec("DELETE FROM so_white_black_list");
        auto rec = Rec(3, "a@x.com", 1, c.given);
        SV_ASSERT_OK(rec.Create(Ctx()));
        EXPECT_EQ(One("SELECT so_type, so_name, expiration_date, list_type FROM so_white_black_list"),
                  "sender_email|a@x.com|" + std::to_string(c.stored) + "|1");
        // Create also writes the expiry it settled on back into the record, so the caller sees the
        // stored value.
        EXPECT_EQ(testing::UnixOf(rec.ExpirationDate), c.stored);
    }
}

TEST_F(WhiteBlackListTest, NewWhitelistRecordWithExpiry) {
    const SysTime exp = testing::Utc(2030, 6, 1);
    auto rec = NewWhitelistRecord(SoType::Domain, "x.com").WithExpirationDate(exp);
    EXPECT_EQ(rec.ListType, SoWBListType::Whitelist);
    SV_ASSERT_OK(rec.Create(Ctx()));
    EXPECT_EQ(One("SELECT so_type, so_name, expiration_date, list_type FROM so_white_black_list"),
              "domain|x.com|" + std::to_string(testing::UnixOf(exp)) + "|1");
    // The default is applied by Create, not by the constructor function: a new record still has a
    // zero expiry.
    EXPECT_EQ(NewWhitelistRecord(SoType::Domain, "x.com").ExpirationDate, SysTime{});
}

TEST_F(WhiteBlackListTest, ListingAndDelete) {
    SV_ASSERT_OK(NewWhitelistRecord(SoType::SenderEmail, "a@x.com").Create(Ctx()));
    // A second identical Create adds another row instead of replacing the first or failing, which
    // is why three entries are listed below.
    SV_ASSERT_OK(NewWhitelistRecord(SoType::SenderEmail, "a@x.com").Create(Ctx()));
    SV_ASSERT_OK(Rec(3, "a@x.com", 2).Create(Ctx()));
    SV_ASSERT_OK(NewWhitelistRecord(SoType::Domain, "x.com").Create(Ctx()));
    // Expired, and one expiring this very second: neither listed.
    Exec(
        "INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type) VALUES "
        "('domain', 'old.com', ?, 1), ('domain', 'now.com', ?, 1)",
        {NowUnix() - 1, NowUnix()});
    auto listed = GetWhitelistedObjects(Ctx());
    SV_ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 3u);
    for (const auto& r : *listed) {
        EXPECT_EQ(r.ListType, SoWBListType::Whitelist);
        EXPECT_TRUE(r.SoId.empty());
        EXPECT_GT(r.Id, 0);
        EXPECT_EQ(testing::UnixOf(r.ExpirationDate), 1893456000);
    }
    EXPECT_EQ((*listed)[0].SoType, SoType::SenderEmail);
    EXPECT_EQ((*listed)[0].SoName, "a@x.com");
    EXPECT_EQ((*listed)[2].SoType, SoType::Domain);

    SV_ASSERT_OK(NewWhitelistRecord(SoType::SenderEmail, "a@x.com").Delete(Ctx()));
    EXPECT_EQ(One("SELECT count(*) FROM so_white_black_list WHERE so_name = 'a@x.com'"), "0");
    EXPECT_EQ(One("SELECT count(*) FROM so_white_black_list WHERE so_name = 'x.com'"), "1");
    // Deleting an entry that does not exist is a success, so callers need no lookup first.
    SV_ASSERT_OK(NewWhitelistRecord(SoType::Script, "nothing").Delete(Ctx()));
}

TEST_F(WhiteBlackListTest, DatabaseFailures) {
    RaiseOn("no_ins", "BEFORE INSERT ON so_white_black_list", "ins broken");
    auto st = NewWhitelistRecord(SoType::Domain, "x.com").Create(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to create wb record: ins broken");
    DropTrigger("no_ins");
    // SQLite triggers fire per row, so the delete trigger needs a matching row to raise its error.
    SeedList("domain", "x.com", 1);
    RaiseOn("no_del", "BEFORE DELETE ON so_white_black_list", "del broken");
    st = NewWhitelistRecord(SoType::Domain, "x.com").Delete(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to delete wb record: del broken");
    // The failed delete leaves the seeded row in place.
    EXPECT_EQ(One("SELECT count(*) FROM so_white_black_list"), "1");
}

// A verdict that caches the object between the first drop and the commit must not outlive the change.
std::atomic<bool> putStale{false};
// Counts the puts made by the hook, so that the test can prove the hook really ran.
std::atomic<int> stalePuts{0};
// A plain string, so it is set before putStale is switched on; the hook reads it only after seeing
// that flag.
std::string staleName;

// SQLite calls this for each row changed, while the statement runs and before the commit, which is
// the moment a concurrent reader could cache old data. A hook must not modify the connection that
// invoked it, so it only puts an object into the cache. The two tables are those written by
// UpdateLimit and by the list operations.
void onUpdate(void*, int, const char*, const char* table, sqlite3_int64) {
    const std::string t(table);
    if (!putStale.load() || (t != "so_sender_emails" && t != "so_white_black_list")) return;
    SenderEmail se(staleName, NewDomain("acme", "x.com"), 1);
    se.Id = "stale";
    SoCacheInstance()->putSenderEmail(se);
    ++stalePuts;
}

TEST_F(WhiteBlackListTest, CacheDroppedAgainAfterCommit) {
    testing::StatementLog::Instance().AddConnectionHook(
        [](sqlite3* db) { sqlite3_update_hook(db, onUpdate, nullptr); });
    InitDatabases();  // new connections carry the hook
    config::Instance().SenderObject.CacheEnabled = true;
    staleName = "a@x.com";
    const auto acc = SeedAccount("acme");
    const auto dom = SeedDomain(acc, "x.com");
    const auto se = SeedSenderEmail(acc, dom, "a@x.com");
    auto so = NewTypedSenderObject("sender_email", se);
    SV_ASSERT_OK(so);

    // Switched on only after seeding, because SeedSenderEmail writes to a watched table and would
    // otherwise plant and count an entry of its own.
    putStale = true;
    // The first drop happens, the row update makes the hook cache "stale" again, and only a second
    // drop after the commit leaves the cache empty. With the early drop alone, the next check
    // would find the entry.
    SV_ASSERT_OK((*so)->UpdateLimit(Ctx(), 42));
    EXPECT_FALSE(Cached("a@x.com"));
    SV_ASSERT_OK(NewWhitelistRecord(SoType::SenderEmail, "a@x.com").Create(Ctx()));
    EXPECT_FALSE(Cached("a@x.com"));
    SV_ASSERT_OK(NewWhitelistRecord(SoType::SenderEmail, "a@x.com").Delete(Ctx()));
    EXPECT_FALSE(Cached("a@x.com"));
    putStale = false;
    // At least one put for each of the three operations; without puts, the checks above would pass
    // even if nothing were dropped after the commit.
    EXPECT_GE(stalePuts.load(), 3);
    // A put outside the operations stays.
    CacheStale("a@x.com");
    // Shows that the cache accepts this name, so the absences above come from the drops and not
    // from refused puts.
    EXPECT_TRUE(Cached("a@x.com"));
}

}  // namespace
}  // namespace sv::models::am
