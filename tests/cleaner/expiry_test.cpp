// Expiry by age through the real model on a temporary database.
#include <gtest/gtest.h>

#include <set>

#include "cleaner_fixture.h"
#include "testing/status.h"

namespace sv::cleaner {
namespace {

// These tests run the cleaner's age expiry, and once its trim through realClean, against a
// temporary database and then check what is left: message rows, the account's used bytes, the
// deletions counted per cycle and the log. A trigger makes chosen deletes fail, so that failed
// batches can be told from good ones. BatchSizer is tested alone on given durations, then within
// the cleaner on a clock that only deletions move. Most expiry checks need messages stored with a
// past time before the cleaner runs, and the metric needs StartCycle before that run and
// FinishCycle after it.
class ExpiryTest : public testing::CleanerDB {
protected:
    // Deletes of the listed messages abort, so that the batch holding one fails as a whole.
    void FailDeletesOf(const std::vector<std::string>& ids) {
        // A plain CREATE fails if the table is already there, so a second call on the same
        // database needs the trigger and the table dropped first.
        models::testing::Exec("CREATE TABLE doomed (email_id TEXT)");
        models::testing::Exec(
            "CREATE TRIGGER refuse_doomed BEFORE DELETE ON eh "
            "WHEN OLD.email_id IN (SELECT email_id FROM doomed) BEGIN SELECT RAISE(ABORT, 'refused'); END");
        for (const auto& id : ids) models::testing::Exec("INSERT INTO doomed (email_id) VALUES (?)", {id});
    }

    // True for exactly one matching row, so a message stored twice would count as not held.
    bool Held(const std::string& id) { return models::testing::Count("eh WHERE email_id = '" + id + "'") == 1; }

    static size_t Occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character after the last hit, so overlapping hits count too: "aa"
        // occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(ExpiryTest, OldMessagesGoYoungOnesStay) {
    // One reading of the time serves all three messages. The expectations below need the age limit
    // from Section() to lie between 23 and 25 hours.
    const int64_t now = Now();
    SaveAccount("alice", -1);
    const std::string old1 = SaveEmail("alice", "out", 100, now - 25 * 3600);
    const std::string old2 = SaveEmail("alice", "in", 50, now - 25 * 3600);
    const std::string young = SaveEmail("alice", "out", 30, now - 23 * 3600);
    const std::string oldFile = PutFile(old1);

    auto cl = Make(Section());
    metric_.StartCycle();
    auto st = cl.cleanOldQuarantineEntries();
    metric_.FinishCycle();
    SV_ASSERT_OK(st);

    EXPECT_FALSE(Held(old1));
    EXPECT_FALSE(Held(old2));
    EXPECT_TRUE(Held(young));
    EXPECT_FALSE(std::filesystem::exists(oldFile));
    // Used bytes must fall along with the rows, per direction: out held 100 + 30 and loses 100, in
    // held 50 and loses it all.
    EXPECT_EQ(UsedBytes("alice", "used_bytes_out"), 30);
    EXPECT_EQ(UsedBytes("alice", "used_bytes_in"), 0);
    EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{2});
    const auto lines = log_.WithMessage("old quarantine entries have been cleaned");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"count\": 2"), std::string::npos) << lines[0];
}

TEST_F(ExpiryTest, NothingExpiredLogsNothing) {
    SaveAccount("alice", -1);
    SaveEmail("alice", "out", 100, Now() - 3600);
    auto cl = Make(Section());
    SV_EXPECT_OK(cl.cleanOldQuarantineEntries());
    EXPECT_FALSE(log_.Has("old quarantine entries have been cleaned"));
}

TEST_F(ExpiryTest, TTLBelowOneHourFails) {
    auto s = Section();
    // Zero hours must give an error rather than count every message as expired.
    s.TTLHours = 0;
    auto cl = Make(s);
    auto st = cl.cleanOldQuarantineEntries();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "ttl is lower than 1 hour");
}

TEST_F(ExpiryTest, MessagesWithoutAccountAreSkippedWithAWarning) {
    const int64_t old = Now() - 25 * 3600;
    SaveAccount("alice", -1);
    SaveAccount("ghost", -1);
    const std::string noEa = SaveEmail("alice", "out", 10, old);
    const std::string noAst = SaveEmail("ghost", "out", 10, old);
    const std::string fine = SaveEmail("alice", "out", 10, old);
    // The two messages lose their account in different ways: noEa loses its own ea row, while
    // noAst keeps that but its account's ast row goes. Alice's ast row stays, so "fine" can still
    // be deleted.
    models::testing::Exec("DELETE FROM ea WHERE email_id = ?", {noEa});
    models::testing::Exec("DELETE FROM ast WHERE account_name = 'ghost'");

    auto s = Section();
    s.BatchSize = 10;  // one batch for all: a single bad row would fail it
    auto cl = Make(s);
    auto st = cl.cleanOldQuarantineEntries();
    SV_ASSERT_OK(st);

    EXPECT_TRUE(Held(noEa));
    EXPECT_TRUE(Held(noAst));
    EXPECT_FALSE(Held(fine));
    const auto warns = log_.WithMessage("expired email has no account, skipped");
    ASSERT_EQ(warns.size(), 2u);
    // Two warnings could both name the same message. Collecting the ids in a set proves that each
    // of the two was named.
    std::set<std::string> named;
    for (const auto& w : warns) {
        EXPECT_NE(w.find("WARN"), std::string::npos) << w;
        for (const auto& id : {noEa, noAst}) {
            if (w.find("\"email_id\": \"" + id + "\"") != std::string::npos) named.insert(id);
        }
    }
    EXPECT_EQ(named.size(), 2u);
}

TEST_F(ExpiryTest, FailingBatchesAreCollectedAndStopAfterTheEleventh) {
    const struct {
        const char* name;
        int messages;
        // Decides how far one refusal reaches: with 2, the neighbour in the batch stays as well,
        // with 1 only the message itself.
        int batchSize;
        std::vector<int> failing;  // messages whose delete aborts
        size_t wantFailures;
        int wantDeleted;
        std::vector<int> wantKept;  // besides the failing ones
    } cases[] = {
        // 25 batches of 2, three of them refused: the other 22 go.
        {"three of 25 fail", 50, 2, {6, 21, 41}, 3, 44, {7, 20, 40}},
        // Ten failures are tolerated, the rest still goes.
        {"ten fail", 14, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 4, {}},
        // The eleventh failure ends the expiry: later batches wait for the next cycle.
        {"eleven fail", 14, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11, 0, {11, 12, 13}},
        {"eleven fail among good ones", 16, 1, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 11, 1, {12, 13, 14, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger has to go first, since it reads doomed and would still refuse the DELETE
        // FROM eh below for the previous case's messages.
        models::testing::Exec("DROP TRIGGER IF EXISTS refuse_doomed");
        models::testing::Exec("DROP TABLE IF EXISTS doomed");
        models::testing::Exec("DELETE FROM eh");
        models::testing::Exec("DELETE FROM ea");
        // The index of the case, taken from its address in the array, gives each case its own
        // account: acct0, acct1 and so on.
        const std::string account = std::string("acct") + std::to_string(&c - cases);
        SaveAccount(account, -1);
        // Times rise by one second per message, and even the last stays far past the limit. The
        // expected leftovers rely on batches running in this order: in the last case message 1
        // goes, the eleventh refusal comes at message 11, and 12 to 15 are never tried.
        const int64_t base = Now() - 30 * 3600;
        std::vector<std::string> ids;
        for (int i = 0; i < c.messages; ++i) ids.push_back(SaveEmail(account, "out", 10, base + i));
        std::vector<std::string> doomed;
        for (int i : c.failing) doomed.push_back(ids[static_cast<size_t>(i)]);
        FailDeletesOf(doomed);

        auto s = Section();
        s.BatchSize = c.batchSize;
        auto cl = Make(s);
        metric_.StartCycle();
        auto st = cl.cleanOldQuarantineEntries();
        metric_.FinishCycle();
        ASSERT_FALSE(st.has_value());
        const std::string text = st.error().Text();
        EXPECT_TRUE(text.starts_with("cleanOldQuarantineEntries finished with error(s): cleanByIds failed: ")) << text;
        // One failure text per refused batch, joined by commas, so N failures show N - 1 commas
        // before the prefix.
        EXPECT_EQ(Occurrences(text, "cleanByIds failed: "), c.wantFailures) << text;
        EXPECT_EQ(Occurrences(text, ",cleanByIds failed: "), c.wantFailures - 1) << text;

        std::set<int> kept(c.wantKept.begin(), c.wantKept.end());
        kept.insert(c.failing.begin(), c.failing.end());
        int deleted = 0;
        for (int i = 0; i < c.messages; ++i) {
            const bool held = Held(ids[static_cast<size_t>(i)]);
            if (!held) ++deleted;
            // i ^ 1 is the other message of a batch of two: 6 pairs with 7, and 21 with 20. In the
            // first case three refused batches thus keep 6 of 50 messages, and 44 go.
            EXPECT_EQ(held, kept.contains(i) || (c.batchSize == 2 && kept.contains(i ^ 1))) << "message " << i;
        }
        EXPECT_EQ(deleted, c.wantDeleted);
        // One entry is expected in each pass although the cases share metric_, so a reading must
        // not include cycles of earlier cases.
        EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{c.wantDeleted});
    }
}

TEST(BatchSizerTest, SizesTheNextBatchByTheLastOnesPace) {
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        int64_t most;
        // With 5 ms per batch, 50 messages in 50 ms cost 1 ms each, so 5 fit next. At 500 ms each
        // costs 10 ms and none would fit, yet the size never drops below 1. Growth stops at the
        // configured size: after 40 comes 50, not 80.
        std::vector<std::pair<size_t, milliseconds>> batches;  // (messages, time taken) in turn
        std::vector<size_t> wantNext;                          // Next() after each
    } cases[] = {
        {"quick batches keep the configured size", 50, {{50, milliseconds(1)}, {50, milliseconds(0)}}, {50, 50}},
        {"a slow batch: as many as fit the batch time", 50, {{50, milliseconds(50)}}, {5}},
        {"the small batches then keep their size", 50, {{50, milliseconds(50)}, {5, milliseconds(5)}}, {5, 5}},
        {"and grow back twofold a batch",
         50,
         {{50, milliseconds(50)},
          {5, milliseconds(1)},
          {10, milliseconds(1)},
          {20, milliseconds(1)},
          {40, milliseconds(1)}},
         {5, 10, 20, 40, 50}},
        {"one message slower than the batch time: one at a time", 50, {{50, milliseconds(500)}}, {1}},
        {"a batch size of one stays one", 1, {{1, milliseconds(0)}, {1, milliseconds(100)}}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BatchSizer sizer(c.most, milliseconds(5));
        // Before anything is measured, the configured size applies.
        EXPECT_EQ(sizer.Next(), static_cast<size_t>(c.most));
        std::vector<size_t> got;
        for (const auto& [n, took] : c.batches) {
            sizer.Took(n, took);
            got.push_back(sizer.Next());
        }
        EXPECT_EQ(got, c.wantNext);
    }
}

// Expiry and trim alike: a store waits for at most about one batch, whatever a message costs to delete.
TEST_F(ExpiryTest, SlowBatchesAreFollowedBySmallerOnes) {
    SaveAccount("slow", -1);
    const int64_t old = Now() - 30 * 3600;
    std::vector<models::Email> trimmed;
    for (int i = 0; i < 40; ++i) SaveEmail("slow", "out", 10, old + i);
    for (int i = 0; i < 40; ++i) {
        models::Email e;
        // Only an hour old, so the expiry run leaves these for realClean.
        e.ID = SaveEmail("slow", "in", 10, Now() - 3600 + i);
        e.AccountName = "slow";
        e.SizeBytes = 10;
        trimmed.push_back(e);
    }
    // A clock that each deleted message moves by 2 ms.
    auto t = base::Clock::now();
    std::vector<size_t> batches;
    CleanerDeps deps;
    // The lambdas hold t and batches by reference: the cleaner reads the same clock that
    // deleteEmails moves, and both variables must outlive cl.
    deps.now = [&] { return t; };
    deps.batchTime = std::chrono::milliseconds(10);
    deps.deleteEmails = [&](const models::Emails& e) {
        batches.push_back(e.size());
        t += std::chrono::milliseconds(2) * e.size();
        return e.Delete();
    };
    auto s = Section();
    s.BatchSize = 20;
    auto cl = Make(s, deps);

    metric_.StartCycle();
    SV_ASSERT_OK(cl.cleanOldQuarantineEntries());
    // The first 20 messages take 40 ms, or 2 ms each, so 5 fit into 10 ms. Those 5 take exactly 10
    // ms and the size holds: 20 + 4 * 5 = 40.
    EXPECT_EQ(batches, (std::vector<size_t>{20, 5, 5, 5, 5}));
    batches.clear();
    auto [removed, cleared, err] = cl.realClean(trimmed, 400);
    metric_.FinishCycle();
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(removed, 40);
    EXPECT_EQ(cleared, 400);
    // The trim starts at 20 again, so the smaller size found during expiry isn't carried over.
    EXPECT_EQ(batches, (std::vector<size_t>{20, 5, 5, 5, 5}));
    EXPECT_EQ(models::testing::Count("eh"), 0);
    EXPECT_EQ(UsedBytes("slow", "used_bytes_out"), 0);
    EXPECT_EQ(UsedBytes("slow", "used_bytes_in"), 0);
    // Both steps ran within one cycle, so their 40 + 40 deletions form a single entry.
    EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{80});
}

}  // namespace
}  // namespace sv::cleaner
