// Ham and spam counting against the counted set of an edge object.
#include "models/am/internal/counting.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <thread>

#include "db/sql.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/am_fixture.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using namespace std::chrono_literals;
using testing::StatementLog;
using testing::UnixOf;
using testing::Utc;

class CountingTest : public testing::AMFixture {
protected:
    // `write` starts with the clock at `before` while this thread holds the only connection; then the clock moves
    // to `after` and `fold` starts. The connection, given back under the writer's key, goes to the fold first, so
    // the write waits across the fold's first batch, as a verdict queued behind others does at the bound.
    static void writeAcrossFold(SysTime before, SysTime after, const std::function<base::Status()>& write,
                                const std::function<base::Status()>& fold) {
        db::ConnShare mine("acme");
        auto held = AM().Begin(Ctx());
        SV_ASSERT_OK(held);
        SetNow(before);
        auto written = std::async(std::launch::async, [&] {
            db::ConnShare share("acme");
            return write();
        });
        std::this_thread::sleep_for(200ms);  // lets it queue
        SetNow(after);
        auto folded = std::async(std::launch::async, fold);
        std::this_thread::sleep_for(200ms);
        SV_ASSERT_OK(held->Rollback());
        ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
        SV_EXPECT_OK(written.get());
        ASSERT_EQ(folded.wait_for(60s), std::future_status::ready);
        SV_EXPECT_OK(folded.get());
    }
};

TEST_F(CountingTest, CountedSetFollowsOwnLimits) {
    SetNow(Utc(2024, 5, 1, 10, 0));
    struct Case {
        std::string name;
        bool script;
        int64_t ownLimit;  // on the edge (0: none of its own)
        int64_t domainLimit;
        std::vector<std::string> counted;  // kinds, in order
    };
    const std::vector<Case> cases = {
        {"defaults", false, -1, -1, {"se", "dom", "acc"}},
        {"own sender limit", false, 5, -1, {"se"}},
        {"own domain limit", false, -1, 5, {"se", "dom"}},
        {"own limit equal to the default", false, 10, -1, {"se", "dom", "acc"}},
        {"script with its own limit", true, 5, -1, {"scr"}},
        {"script at the default", true, -1, -1, {"scr", "acc"}},
    };
    SetServerLimits(1, 0, 0, 10, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM so_stats");
        Exec("DELETE FROM so_accounts");
        Exec("DELETE FROM so_domains");
        Exec("DELETE FROM so_sender_emails");
        Exec("DELETE FROM so_scripts");
        const std::string acc = SeedAccount("acme");
        const std::string dom = SeedDomain(acc, "x.com", c.domainLimit);
        std::map<std::string, std::string> ids = {{"acc", acc}, {"dom", dom}};
        std::unique_ptr<EdgeSenderObjectAPI> edge;
        if (c.script) {
            ids["scr"] = SeedScript(acc, "mail.php", c.ownLimit);
            edge = NewScript("mail.php", "acme", 4);
        } else {
            ids["se"] = SeedSenderEmail(acc, dom, "s@x.com", c.ownLimit);
            edge = NewSenderEmail("s@x.com", "x.com", "acme", 4);
        }
        SV_ASSERT_OK(edge->IncrementHamMessages(Ctx()));
        std::vector<std::string> want;
        for (const auto& k : c.counted) want.push_back(ids[k] + "|" + std::to_string(NowUnix()) + "|4|0");
        EXPECT_EQ(Rows("SELECT so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id"), want);
    }
}

TEST_F(CountingTest, HamTwiceThenSpamOnce) {
    SetNow(Utc(2024, 5, 1, 10, 0));
    auto ham = [&] {
        auto se = NewSenderEmail("s@x.com", "x.com", "acme", 5);
        SV_ASSERT_OK(se->IncrementHamMessages(Ctx()));
    };
    ham();
    ham();
    SetNow(Utc(2024, 5, 1, 10, 7));
    auto spam = NewSenderEmail("s@x.com", "x.com", "acme", 5);
    SV_ASSERT_OK(spam->IncrementSpamMessages(Ctx()));
    const std::string t0 = std::to_string(testing::UnixOf(Utc(2024, 5, 1, 10, 0)));
    const std::string t1 = std::to_string(NowUnix());
    const std::string se = spam->Id, dom = spam->Domain.Id, acc = spam->Domain.Account.Id;
    // The latest ham row of each object becomes the spam row.
    EXPECT_EQ(Rows("SELECT id, so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id"),
              (std::vector<std::string>{"1|" + se + "|" + t0 + "|5|0", "2|" + dom + "|" + t0 + "|5|0",
                                        "3|" + acc + "|" + t0 + "|5|0", "4|" + se + "|" + t1 + "|0|5",
                                        "5|" + dom + "|" + t1 + "|0|5", "6|" + acc + "|" + t1 + "|0|5"}));
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{});
}

TEST_F(CountingTest, SpamOfANeverAnalysedSenderIsReported) {
    auto se = NewSenderEmail("new@x.com", "x.com", "acme", 2);
    SV_ASSERT_OK(se->IncrementSpamMessages(Ctx()));
    EXPECT_EQ(One("SELECT count(*) FROM so_sender_emails WHERE sender_email = 'new@x.com'"), "1");
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "0");
    EXPECT_EQ(ReportTexts(),
              std::vector<std::string>{"[save] incrementSpam: wrong affected rows count, expected - 3, got - 0"});
    EXPECT_EQ(LogFields("incrementSpam: wrong affected rows count, expected - 3, got - 0").size(), 0u);

    // A script with a limit of its own: one object, nothing to convert.
    const std::string acc = One("SELECT id FROM so_accounts");
    SeedScript(acc, "own.php", 3);
    SV_ASSERT_OK(NewScript("own.php", "acme", 1)->IncrementSpamMessages(Ctx()));
    EXPECT_EQ(ReportTexts().back(), "[save] incrementSpam: wrong affected rows count, expected - 1, got - 0");
}

TEST_F(CountingTest, FailuresRollBack) {
    auto se = NewSenderEmail("s@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(se->Populate(Ctx(), periodNone));
    RaiseOn("no_ham", "BEFORE INSERT ON so_stats", "disk full");
    auto st = NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementHamMessages(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "disk full");
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "0");
    DropTrigger("no_ham");

    SV_ASSERT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementHamMessages(Ctx()));
    FailCommitAfter("AFTER UPDATE ON so_stats");
    st = NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementSpamMessages(Ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(One("SELECT count(*) FROM so_stats WHERE spam_count != 0"), "0");

    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancel();
    st = NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementHamMessages(ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

// The first use of the server limits inside the ham count must not happen inside its transaction: with one
// connection the load's own BEGIN could never run.
TEST_F(CountingTest, FirstUseOfServerLimitsIsNotInsideTheTransaction) {
    const std::string acc = SeedAccount("acme", 3);
    const std::string dom = SeedDomain(acc, "x.com", 3);
    SeedSenderEmail(acc, dom, "s@x.com", 3);
    const std::string script = SeedScript(acc, "mail.php", 3);
    serverlimits::ResetForTesting();  // fresh, and with the real one-second pause
    SV_ASSERT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementHamMessages(Ctx()));
    serverlimits::ResetForTesting();
    SV_ASSERT_OK(NewScript("mail.php", "acme", 1)->IncrementHamMessages(Ctx()));
    EXPECT_EQ(LogFields("failed to sync server settings").size(), 0u);
    EXPECT_EQ(LogFields("default settings has been initialized").size(), 2u);
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "2");
}

TEST_F(CountingTest, StatementsHaveFixedTexts) {
    auto texts = [&](int64_t seLimit, int64_t domLimit) {
        Exec("UPDATE so_sender_emails SET limits = ?", {seLimit});
        Exec("UPDATE so_domains SET limits = ?", {domLimit});
        StatementLog::Instance().Start();
        SV_EXPECT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementHamMessages(Ctx()));
        SV_EXPECT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->IncrementSpamMessages(Ctx()));
        std::vector<std::string> out;
        for (auto& s : StatementLog::Instance().Stop()) {
            if (s.starts_with("INSERT INTO so_stats") || s.starts_with("UPDATE so_stats")) out.push_back(s);
        }
        return out;
    };
    SetServerLimits(1, 0, 0, 0, 0);
    SV_ASSERT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 1)->Populate(Ctx(), periodNone));
    const std::string newest =
        "SELECT (SELECT id FROM so_stats WHERE so_id = ?{} AND ham_count != 0 ORDER BY id DESC LIMIT 1)";
    auto update = [&](int n) {
        std::string in;
        for (int k = 0; k < n; ++k) {
            in += (k ? " UNION " : "") + newest;
            in.replace(in.find("{}"), 2, std::to_string(k + 3));
        }
        return "UPDATE so_stats SET ham_count = 0, spam_count = ?1, timestamp = ?2 WHERE id IN (" + in + ")";
    };
    const auto three = texts(-1, -1);
    EXPECT_EQ(three, (std::vector<std::string>{
                         "INSERT INTO so_stats (so_id, ham_count, timestamp) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
                         update(3)}));
    const auto two = texts(-1, 5);
    EXPECT_EQ(two, (std::vector<std::string>{
                       "INSERT INTO so_stats (so_id, ham_count, timestamp) VALUES (?, ?, ?), (?, ?, ?)", update(2)}));
    const auto one = texts(5, -1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1], update(1));
    // Each object's newest ham row is one search of the ham-row index, never a scan of the object's rows.
    for (const auto* t : {&one, &two, &three}) {
        ASSERT_EQ(t->size(), 2u);
        const int n = t == &one ? 1 : t == &two ? 2 : 3;
        db::Args args;
        for (int k = 0; k < n + 2; ++k) args.emplace_back(int64_t{0});
        int searches = 0;
        for (const auto& step : Rows("EXPLAIN QUERY PLAN " + t->at(1), args)) {
            EXPECT_EQ(step.find("SCAN so_stats"), std::string::npos) << step;
            if (step.find("SEARCH so_stats USING INDEX so_stats_ham_idx (so_id=?)") != std::string::npos) ++searches;
        }
        EXPECT_EQ(searches, n) << t->at(1);
    }
}

}  // namespace
}  // namespace sv::models::am

namespace sv::models::am {
namespace {

// A counted row takes its time once its transaction holds the write lock, under either _txlock: here another
// connection holds the lock from 23:59:59 to 00:00:01, and both the ham rows and the spam count are stamped 00:00:01.
TEST_F(CountingTest, RowsAreStampedUnderTheWriteLock) {
    for (const std::string suffix : {"", "?_journal_mode=WAL&_busy_timeout=5000&_txlock=deferred"}) {
        SCOPED_TRACE(suffix.empty() ? "default suffix" : suffix);
        db::Close();
        config::Instance().Storage.ActivityMonitorConnSuffix = suffix;
        InitDatabases();
        Exec("DELETE FROM so_stats");
        const std::vector<std::string> ids = {"se-1", "dom-1", "acc-1"};
        SetNow(Utc(2024, 5, 1, 23, 30));
        SV_ASSERT_OK(internal::IncrementHam(Ctx(), ids, 1));
        for (bool spam : {false, true}) {
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(AM().Path().c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            SetNow(Utc(2024, 5, 1, 23, 59, 59));
            auto written = std::async(std::launch::async, [&] {
                return spam ? internal::IncrementSpam(Ctx(), ids, 1) : internal::IncrementHam(Ctx(), ids, 1);
            });
            std::this_thread::sleep_for(200ms);  // lets it wait for the lock
            SetNow(Utc(2024, 5, 2, 0, 0, 1));
            ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(other);
            ASSERT_EQ(written.wait_for(60s), std::future_status::ready);
            SV_EXPECT_OK(written.get());
        }
        const std::string t0 = std::to_string(UnixOf(Utc(2024, 5, 1, 23, 30)));
        const std::string t1 = std::to_string(UnixOf(Utc(2024, 5, 2, 0, 0, 1)));
        // The first ham row of each object, then the second one turned into spam.
        EXPECT_EQ(Rows("SELECT so_id, timestamp, ham_count, spam_count FROM so_stats ORDER BY id"),
                  (std::vector<std::string>{"se-1|" + t0 + "|1|0", "dom-1|" + t0 + "|1|0", "acc-1|" + t0 + "|1|0",
                                            "se-1|" + t1 + "|0|1", "dom-1|" + t1 + "|0|1", "acc-1|" + t1 + "|0|1"}));
    }
}

// A row counted at 23:59:59 that waits for the writer while the daily fold of 00:00:01 runs reaches the daily rows
// once: its time is taken under the writer, after the fold's first batch, so it belongs to the new day. Without that
// it stayed raw, was folded again into a new hourly row of the day before, and the next daily fold dropped it (that
// day's row was there). The same for the spam count of a stored message: a ham row of 23:30 turned into spam.
TEST_F(CountingTest, RowsWaitingForTheWriterAcrossTheDailyFoldAreFoldedOnce) {
    const std::string acc = SeedAccount("acme");
    const std::string dom = SeedDomain(acc, "x.com");
    const std::string se = SeedSenderEmail(acc, dom, "s@x.com");
    const std::vector<std::string> ids = {se, dom, acc};
    auto fold = [] { return aggregator::RunDailyAggregation(Ctx()); };

    SetNow(Utc(2024, 5, 1, 23, 30));
    SV_ASSERT_OK(internal::IncrementHam(Ctx(), ids, 1));
    writeAcrossFold(
        Utc(2024, 5, 1, 23, 59, 59), Utc(2024, 5, 2, 0, 0, 1), [&] { return internal::IncrementHam(Ctx(), ids, 1); },
        fold);
    EXPECT_EQ(One("SELECT group_concat(DISTINCT timestamp) FROM so_stats WHERE timestamp > ?",
                  {UnixOf(Utc(2024, 5, 1, 23, 30))}),
              std::to_string(UnixOf(Utc(2024, 5, 2, 0, 0, 1))));
    SetNow(Utc(2024, 5, 2, 1, 0, 1));
    SV_ASSERT_OK(aggregator::RunHourlyAggregation(Ctx()));

    SetNow(Utc(2024, 5, 2, 23, 30));
    SV_ASSERT_OK(internal::IncrementHam(Ctx(), ids, 1));
    writeAcrossFold(
        Utc(2024, 5, 2, 23, 59, 59), Utc(2024, 5, 3, 0, 0, 1), [&] { return internal::IncrementSpam(Ctx(), ids, 1); },
        fold);
    SetNow(Utc(2024, 5, 3, 1, 0, 1));
    SV_ASSERT_OK(aggregator::RunHourlyAggregation(Ctx()));
    SetNow(Utc(2024, 5, 4, 0, 0, 1));
    SV_ASSERT_OK(aggregator::RunDailyAggregation(Ctx()));

    for (const auto& [table, id] :
         {std::pair{"so_sender_emails_stat_daily", se}, std::pair{"so_domains_stat_daily", dom},
          std::pair{"so_accounts_stat_daily", acc}}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(Rows(fmt::format("SELECT id, day, ham_count_by_senders, spam_count_by_senders FROM {} ORDER BY day",
                                   table)),
                  (std::vector<std::string>{id + "|2024-05-01|1|0", id + "|2024-05-02|2|0", id + "|2024-05-03|0|1"}));
    }
    EXPECT_EQ(One("SELECT count(*) FROM so_stats"), "0");
    EXPECT_EQ(ReportTexts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sv::models::am
