/*
 * Checks the periodic collection of metrics and the storing of incoming statistics. Collection is
 * driven with fake metrics and a fake pusher that writes its calls into a shared event list, so
 * the order of enqueue, stop and wait can be compared as text. Storing runs against a real SQLite
 * database in a temporary directory, reached through the process-wide db module. The long-running
 * methods end when their context is cancelled: a test either cancels first and calls them in
 * place, or runs them on a thread and joins it before reading the final results.
 */
#include "stat/collector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/db.h"
#include "db/db_testing.h"
#include "stat_testing.h"
#include "testing/status.h"

namespace sv::stat {
namespace {

using namespace std::chrono_literals;
using metrics::Records;
using metrics::RspamdIncomingSample;
using testing::FakeMetric;
using testing::FakePusher;
using testing::WaitUntil;
using Value = base::json::Value;

// The threshold is one full second: 999ms, zero and negative values become 300 s, while 1s is
// kept.
TEST(CollectorIntervalTest, BelowOneSecondIsFiveMinutes) {
    EXPECT_EQ(CollectorInterval(0ns), 300s);
    EXPECT_EQ(CollectorInterval(-1s), 300s);
    EXPECT_EQ(CollectorInterval(999ms), 300s);
    EXPECT_EQ(CollectorInterval(1s), 1s);
    EXPECT_EQ(CollectorInterval(90s), 90s);
}

class CollectorTest : public ::testing::Test {
protected:
    // The pusher shares events_ with the fixture, so the list stays readable whatever happens to
    // the collector that owns the pusher. waitResult lets a test make the final wait fail.
    std::unique_ptr<collector> Make(std::chrono::nanoseconds interval, base::Status waitResult = base::Ok()) {
        return std::make_unique<collector>(interval, std::make_unique<FakePusher>(events_, std::move(waitResult)));
    }
    std::vector<std::string> Events() const { return *events_; }

    db::testing::LogCapture log_;
    std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
};

// Covers four outcomes in one pass: records, an error, no value and an empty list. The error and
// the missing value both log "nothing to push", and neither stops the metrics after them. The
// empty list of D counts as a value and is still enqueued, with an empty payload.
TEST_F(CollectorTest, EveryMetricIsAskedInOrder) {
    FakeMetric a("A", {Records{Value(1), Value(2)}});
    FakeMetric b("B", {base::Fail(base::Error("boom"))});
    FakeMetric c("C", {std::optional<Records>{}});
    FakeMetric d("D", {Records{}});
    auto col = Make(1s);
    col->AddMetrics({&a, &b, &c, &d});
    col->aggregateAndPush();
    EXPECT_EQ(Events(), (std::vector<std::string>{R"(enqueue {"method":"A","payload":[1,2]})",
                                                  R"(enqueue {"method":"D","payload":[]})"}));
    auto errors = log_.WithMessage("error getting payload");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(R"("component": "collector", "error": "boom")"), std::string::npos) << errors[0];
    auto nothing = log_.WithMessage("nothing to push");
    ASSERT_EQ(nothing.size(), 2u);
    EXPECT_NE(nothing[0].find(R"("metric": "B")"), std::string::npos);
    EXPECT_NE(nothing[1].find(R"("metric": "C")"), std::string::npos);
    EXPECT_EQ(log_.WithMessage("stat were enqueued").size(), 2u);
}

// An interval of one hour rules out a tick, so the single enqueue must come from the collection
// made at the stop. It has to precede "stop", because a stopped pusher takes no more portions.
TEST_F(CollectorTest, StopBeforeTheFirstTickStillCollectsOnce) {
    FakeMetric a("A", {Records{Value("x")}});
    auto col = Make(1h);
    col->AddMetrics({&a});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    col->Run(ctx);
    EXPECT_EQ(Events(), (std::vector<std::string>{R"(enqueue {"method":"A","payload":["x"]})", "stop", "wait"}));
    auto start = log_.WithMessage("start statistic collector");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_NE(start[0].find(R"("interval": "1h0m0s")"), std::string::npos) << start[0];
    EXPECT_TRUE(log_.Has("context is done, collector stopped"));
    EXPECT_FALSE(log_.Has("error waiting for pusher"));
}

TEST_F(CollectorTest, CollectsAtEveryTick) {
    FakeMetric a("A", {Records{Value(1)}});
    auto col = Make(20ms);
    col->AddMetrics({&a});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The init-capture gives the thread its own copy of the structured binding ctx.
    std::jthread run([&, ctx = ctx] { col->Run(ctx); });
    // Declared after the thread and so destroyed before it: if an assertion leaves the test early,
    // the context is cancelled first and the joining destructor of the jthread can return.
    testing::CancelOnExit guard{cancel};
    ASSERT_TRUE(WaitUntil([&] { return a.calls >= 3; }));
    cancel();
    run.join();
    // Read after the join, when the thread no longer appends. The last two entries are stop and
    // wait, and the rest must equal the number of calls; three ticks and the last collection give
    // at least 4 + 2 = 6.
    auto ev = Events();
    ASSERT_GE(ev.size(), 6u);  // three ticks and the last collection, then stop and wait
    EXPECT_EQ(ev[ev.size() - 2], "stop");
    EXPECT_EQ(ev.back(), "wait");
    EXPECT_EQ(ev.size() - 2, a.calls.load());
}

// A failed wait is logged, but Run still returns normally.
TEST_F(CollectorTest, PusherNotDoneInTime) {
    auto col = Make(1h, base::Fail(base::ErrDeadlineExceeded()));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    col->Run(ctx);
    auto lines = log_.WithMessage("error waiting for pusher");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("error": "context deadline exceeded")"), std::string::npos) << lines[0];
}

// saveIncomingStat on a migrated quarantine database.
class IncomingSaveTest : public CollectorTest {
protected:
    // The database opened here is shared by the whole process, hence the close in TearDown. Tests
    // that close it themselves reach that call a second time.
    void SetUp() override {
        storage_.RootDir = dir_.file("storage");
        storage_.QuarantineIndexName = "quarantine.db";
        storage_.ActivityMonitorIndexName = "am.db";
        auto st = db::Init(storage_);
        SV_ASSERT_OK(st);
    }
    void TearDown() override { db::Close(); }

    // Sample i has account prefix + i, domain "d" + i + ".com", reject i and no_action 2i, so a
    // stored row tells its position: i = 2 reads acc2|d2.com|2|4.
    static std::vector<RspamdIncomingSample> Samples(size_t n, const std::string& prefix = "acc") {
        std::vector<RspamdIncomingSample> out;
        for (size_t i = 0; i < n; ++i) {
            out.push_back({"zq", "srv", "zefa", prefix + std::to_string(i), "d" + std::to_string(i) + ".com",
                           static_cast<int64_t>(i), static_cast<int64_t>(2 * i)});
        }
        return out;
    }
    // The where text is pasted into the SQL as it stands and must be a whole clause. Sorting by
    // rowid gives the rows back in the order they were inserted.
    static std::vector<std::string> Rows(const std::string& where = "") {
        std::vector<std::string> out;
        auto st = db::QuarantineDB().ForEach(
            base::Context::Background(),
            "SELECT account_name, domain_name, reject, no_action FROM incoming_statistics " + where + " ORDER BY rowid",
            {}, [&](const db::Row& r) -> base::Status {
                out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3));
                return base::Ok();
            });
        SV_EXPECT_OK(st);
        return out;
    }
    static int64_t Count() {
        // Starts at -1 so that a query that sets nothing cannot pass for an empty table.
        int64_t n = -1;
        SV_EXPECT_OK(
            db::QuarantineDB().Get(base::Context::Background(), "SELECT COUNT(*) FROM incoming_statistics", {}, n));
        return n;
    }

    db::testing::TempDir dir_;
    config::StorageConfig storage_;
};

TEST_F(IncomingSaveTest, StoresTheListInOrder) {
    auto col = Make(1s);
    SV_ASSERT_OK(col->saveIncomingStat(Samples(3)));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"acc0|d0.com|0|0", "acc1|d1.com|1|2", "acc2|d2.com|2|4"}));
    // The samples hold no time, so created_at is filled in on storing. Comparing inside SQLite
    // takes both times from the same clock and zone, and 60 s leaves room for a slow run.
    int64_t recent = 0;
    SV_ASSERT_OK(db::QuarantineDB().Get(base::Context::Background(),
                                        "SELECT COUNT(*) FROM incoming_statistics WHERE "
                                        "abs(strftime('%s', created_at) - strftime('%s', 'now')) < 60",
                                        {}, recent));
    EXPECT_EQ(recent, 3) << "created_at is the database's current UTC time";
    EXPECT_EQ(log_.WithMessage("incoming stat saved to database").size(), 1u);
}

TEST_F(IncomingSaveTest, EmptyListNeverReachesTheDatabase) {
    auto col = Make(1s);
    // With the database closed, an attempted insert would fail and be logged. The absence of that
    // line, together with the specific error, shows that the list is checked first.
    db::Close();
    auto st = col->saveIncomingStat({});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().SameAs(ErrIncomingStatIsEmpty()));
    EXPECT_EQ(st.error().Text(), "incoming stat is empty");
    EXPECT_FALSE(log_.Has("error inserting incoming stat"));
}

TEST_F(IncomingSaveTest, ListsBeyondOneStatementsLimit) {
    auto col = Make(1s);
    // With four bound values a row, 8191 rows need 32764 and 8192 need 32768, on either side of
    // SQLite's default limit of 32766 variables. 20000 rows need more than two statements.
    for (size_t n : {size_t{8191}, size_t{8192}, size_t{20000}}) {
        SV_ASSERT_OK(db::QuarantineDB().Exec(base::Context::Background(), "DELETE FROM incoming_statistics"));
        auto st = col->saveIncomingStat(Samples(n));
        SV_EXPECT_OK(st) << n;
        EXPECT_EQ(Count(), static_cast<int64_t>(n));
        // Looking up the smallest and largest rowid avoids assuming where the numbering begins
        // after the delete. For n = 8191 the last row is acc8190|d8190.com|8190|16380.
        auto first = Rows("WHERE rowid = (SELECT MIN(rowid) FROM incoming_statistics)");
        auto last = Rows("WHERE rowid = (SELECT MAX(rowid) FROM incoming_statistics)");
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(first[0], "acc0|d0.com|0|0");
        EXPECT_EQ(last[0], "acc" + std::to_string(n - 1) + "|d" + std::to_string(n - 1) + ".com|" +
                               std::to_string(n - 1) + "|" + std::to_string(2 * (n - 1)));
    }
}

TEST_F(IncomingSaveTest, AFailureInTheLastChunkStoresNothing) {
    // The trigger refuses a single row, the last of 20000, by which time earlier chunks have been
    // inserted. A count of 0 therefore shows that the chunks are undone together.
    SV_ASSERT_OK(db::QuarantineDB().Exec(base::Context::Background(),
                                         "CREATE TRIGGER refuse BEFORE INSERT ON incoming_statistics "
                                         "WHEN NEW.account_name = 'bad' BEGIN SELECT RAISE(ABORT, 'bad row'); END"));
    auto col = Make(1s);
    auto samples = Samples(20000);
    samples.back().Account = "bad";
    auto st = col->saveIncomingStat(samples);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("bad row"), std::string::npos) << st.error().Text();
    EXPECT_EQ(Count(), 0);
    auto lines = log_.WithMessage("error inserting incoming stat");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad row"), std::string::npos);
}

// Unlike the empty list, a list with samples does reach the closed database, so here the insert
// error is both returned and logged.
TEST_F(IncomingSaveTest, ClosedDatabase) {
    auto col = Make(1s);
    db::Close();
    auto st = col->saveIncomingStat(Samples(2));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "sql: database is closed");
    EXPECT_TRUE(log_.Has("error inserting incoming stat"));
}

// Lists of two, zero and one samples are queued before the task starts, so 3 rows are expected and
// the empty list must leave an error line between them without ending the task.
TEST_F(IncomingSaveTest, SaveTaskStoresEachListUntilTheStop) {
    auto col = Make(1s);
    auto queue = std::make_shared<metrics::IncomingStatQueue>(kIncomingStatQueueSize);
    col->SetIncomingStatChan(queue);
    ASSERT_TRUE(queue->TryPush(Samples(2, "a")));
    ASSERT_TRUE(queue->TryPush({}));  // refused by the save, and the task goes on
    ASSERT_TRUE(queue->TryPush(Samples(1, "b")));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread saver([&, ctx = ctx] { col->SaveStatFromChannel(ctx); });
    testing::CancelOnExit guard{cancel};
    // Both conditions are awaited before the cancel, since a list still queued at the stop would
    // stay there unsaved.
    ASSERT_TRUE(WaitUntil([&] { return Count() == 3; }));
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("error saving stat from channel"); }));
    cancel();
    saver.join();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a0|d0.com|0|0", "a1|d1.com|1|2", "b0|d0.com|0|0"}));
    EXPECT_NE(log_.WithMessage("error saving stat from channel")[0].find(R"("error": "incoming stat is empty")"),
              std::string::npos);
    EXPECT_TRUE(log_.Has("context is done, stopping SaveStatFromChannel"));

    // After the stop, what is still queued is not stored.
    ASSERT_TRUE(queue->TryPush(Samples(1, "late")));
    // The context is already cancelled, so the call can run in place: it returns without taking
    // the list, which remains as the one entry in the queue.
    col->SaveStatFromChannel(ctx);
    EXPECT_EQ(Count(), 3);
    EXPECT_EQ(queue->Size(), 1u);
}

}  // namespace
}  // namespace sv::stat
