// The recent and last-hour raw counts, read from the bucket tables, against the aggregate of the so_stats rows
// themselves, after every step of random sequences of verdicts, spam counts, hand-made writes on another
// connection (every form of REPLACE among them), folds, retention, the one-off repair, clock steps and mode switches.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <random>

#include "db/kept_tables.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/am_fixture.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "models/am/sync/sync.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using testing::UnixOf;
using testing::Utc;

// The first second of the recent raw rows: the start of the previous UTC hour (midnight during hour 0).
int64_t recentBound(int64_t now) {
    const int64_t hour = now - now % 3600;
    const int64_t day = now - now % 86400;
    // At 14:35 this gives 13:00, and at 00:20 it gives 00:00 instead of 23:00 of the day before,
    // so the recent rows stay within one UTC day.
    return hour == day ? day : hour - 3600;
}

// A connection of its own on the file, as an operator's sqlite3 would have.
class HandConnection {
public:
    explicit HandConnection(const std::string& path) {
        // Without the create flag a wrong path is an error, not a new empty database. A
        // constructor cannot use the ASSERT macros, which return from the function, so this is an
        // EXPECT.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // Writes wait up to ten seconds for the program's own connection to release its lock
        // instead of failing at once as busy.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~HandConnection() { sqlite3_close_v2(db_); }
    // The destructor closes db_, so a copy would close the same handle twice.
    HandConnection(const HandConnection&) = delete;
    HandConnection& operator=(const HandConnection&) = delete;

    void Exec(const std::string& sql) {
        // SQLite allocates the message, so it is released with sqlite3_free, which accepts the
        // null left by a successful call.
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }

private:
    sqlite3* db_ = nullptr;
};

// Compares three views of the same rows: the bucket table, the counts that sender objects load,
// and a plain aggregate over so_stats. Make builds an object for an edge, Chain lists it with its
// parents, and ExpectCounts runs the comparison and collects the ids on the way. A test changes
// the rows or the clock and then calls ExpectCounts, or ExpectBucketsMatchRows when the buckets
// alone matter.
class RawCountsTest : public testing::AMFixture {
protected:
    struct Edge {
        std::string name, domain, account;
        bool script = false;
    };
    // Two senders share a domain, and the script shares their account, so parent objects gather
    // rows from several edges. The beta chain stays apart, which shows rows counted for the wrong
    // object.
    const std::vector<Edge> edges_ = {{"s@x.com", "x.com", "acme"},
                                      {"t@x.com", "x.com", "acme"},
                                      {"u@y.com", "y.com", "beta"},
                                      {"m.php", "", "acme", true}};

    std::unique_ptr<EdgeSenderObjectAPI> Make(const Edge& e, int64_t count) {
        if (e.script) return NewScript(e.name, e.account, count);
        return NewSenderEmail(e.name, e.domain, e.account, count);
    }

    // Every object of the chain of e with its loaded periods 4 and 5.
    std::vector<const senderObject*> Chain(const EdgeSenderObjectAPI& so, const Edge& e) {
        // The pointers lead into so itself, so they are valid only while that object lives. The
        // order runs from the sending object up to the account, which the stored-spam test relies
        // on to stop at the first object with its own limit.
        if (e.script) {
            const auto& s = dynamic_cast<const Script&>(so);
            return {&s, &s.Account};
        }
        const auto& s = dynamic_cast<const SenderEmail&>(so);
        return {&s, &s.Domain, &s.Domain.Account};
    }

    // Ids of the objects met so far, without duplicates so that a shared account is not picked
    // more often than the others. It has to be filled before a test draws a random id, since a
    // draw from an empty list would have no valid range.
    std::vector<std::string> ids_;

    // The buckets hold exactly the totals of the rows, per timestamp and per minute (no bucket left at zero rows,
    // no span but these two); a count counts as its integer value.
    void ExpectBucketsMatchRows() {
        constexpr const db::kept::Table& kBuckets = db::kept::Of("so_stats_buckets");
        // Comparing the complete row lists catches a missing bucket, a wrong sum and a leftover
        // bucket alike.
        EXPECT_EQ(Rows(kBuckets.kept), Rows(kBuckets.recount));
    }

    // Both periods of every object in both modes, loaded through Populate, against the rows.
    void ExpectCounts(const std::string& step) {
        SCOPED_TRACE(step);
        ExpectBucketsMatchRows();
        // The loop ends with mode 2 set, so whatever a test does after ExpectCounts runs in mode 2
        // unless it sets the limits again.
        for (int64_t mode : {1, 2}) {
            SetServerLimits(mode, 0, 0, 0, 0);
            for (const auto& e : edges_) {
                // A new object per mode and edge makes the counts come from a fresh load. Populate
                // also creates objects that do not exist yet, so the first call fills the object
                // tables.
                auto so = Make(e, 1);
                SV_ASSERT_OK(so->Populate(Ctx(), periodAllTheTime));
                SV_ASSERT_OK(so->Populate(Ctx(), periodLastHour));
                for (const senderObject* o : Chain(*so, e)) {
                    for (int p = 0; p < 2; ++p) {
                        SCOPED_TRACE(e.name + " object " + o->Name + " mode " + std::to_string(mode) + " period " +
                                     (p == 0 ? "4" : "5"));
                        auto stat = o->GetStat(p == 0 ? periodRecentRaw : periodLastHour);
                        // A failing ASSERT leaves this helper only, not the test that called it;
                        // the random test therefore asks for failures itself after the call.
                        ASSERT_NE(stat, nullptr);
                        const auto sum = stat->GetSum();
                        // The mode decides which pair of sums applies: recipients in mode 2,
                        // senders in mode 1. RawCountPlain below gets the same choice, so both
                        // sides count the same thing.
                        const int64_t ham = mode == 2 ? sum.HamCountByRecipients : sum.HamCountBySenders;
                        const int64_t spam = mode == 2 ? sum.SpamCountByRecipients : sum.SpamCountBySenders;
                        auto plain = RawCountPlain(Ctx(), o->Id, p == 0 ? periodRecentRaw : periodLastHour, mode == 2);
                        SV_ASSERT_OK(plain);
                        EXPECT_EQ(ham, plain->first);
                        EXPECT_EQ(spam, plain->second);
                    }
                    if (std::find(ids_.begin(), ids_.end(), o->Id) == ids_.end()) ids_.push_back(o->Id);
                }
            }
        }
    }
};

TEST_F(RawCountsTest, BoundsAndOddRowsByHand) {
    SetNow(Utc(2024, 5, 1, 14, 35, 0));
    const int64_t now = NowUnix();
    ExpectCounts("empty");
    auto so = NewSenderEmail("s@x.com", "x.com", "acme", 1);
    // Loading no period is enough to give the object its id, which the rows written by hand need.
    SV_ASSERT_OK(so->Populate(Ctx(), periodNone));
    const std::string id = so->Id;
    HandConnection hand(db::AMDBPath(config::Instance().Storage));
    // At 14:35 the recent rows start at 13:00, so b4 and b4 - 1 lie on the two sides of that
    // bound.
    const int64_t b4 = UnixOf(Utc(2024, 5, 1, 13, 0, 0));
    // The values sit on and next to the last-hour and recent bounds, with fractions, a time in the
    // future, and values that are no number. For -0.5 and -61, rounding toward zero and rounding
    // down differ, so they show whether buckets and rows round alike.
    for (const std::string& v : std::vector<std::string>{
             std::to_string(now - 3600), std::to_string(now - 3599), std::to_string(b4), std::to_string(b4 - 1),
             std::to_string(now - 3600) + ".5", std::to_string(b4) + ".25", std::to_string(b4 - 1) + ".75",
             std::to_string(now + 86400), "'soon'", "NULL", "x'00'", "-0.5", "-61"}) {
        // Three rows per timestamp: ham alone, a NULL ham count beside spam, and zeros. The last
        // one adds nothing to the sums but still counts as a row of its bucket.
        hand.Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('" + id + "', " + v +
                  ", 3, 0), ('" + id + "', " + v + ", NULL, 2), ('" + id + "', " + v + ", 0, 0)");
        ExpectCounts("insert at " + v);
    }
    // Adding 1 moves rows to another second and at times across a bound. In SQLite 'soon' + 1 is 1
    // and NULL + 1 stays NULL, so odd rows change their bucket or their type here as well.
    hand.Exec("UPDATE so_stats SET timestamp = timestamp + 1, ham_count = ham_count + 1 WHERE rowid % 2 = 0");
    ExpectCounts("update");
    // A changed so_id has to take the row out of one object's buckets and put it into another's,
    // even though no object is called elsewhere.
    hand.Exec("UPDATE so_stats SET so_id = 'elsewhere' WHERE rowid % 3 = 0");
    ExpectCounts("moved to another object");
    hand.Exec("DELETE FROM so_stats WHERE rowid % 5 = 0");
    ExpectCounts("delete");
    hand.Exec("DELETE FROM so_stats");
    ExpectCounts("all deleted");
    // A bucket whose last row goes must be removed, not kept with zero sums.
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats_buckets"), "0");
}

// Sums past the 64-bit range saturate and stay integers, in the buckets and in the counts; a bucket that reached the
// bound is exact again once its big rows go. Each count counts as its integer value.
TEST_F(RawCountsTest, SumsPastTheRangeSaturateAndComeBack) {
    SetNow(Utc(2024, 5, 1, 14, 35, 0));
    SetServerLimits(2, 0, 0, 0, 0);
    auto so = NewSenderEmail("s@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(so->Populate(Ctx(), periodNone));
    const std::string id = so->Id, t = std::to_string(NowUnix());
    HandConnection hand(db::AMDBPath(config::Instance().Storage));
    // 2^62, so two of them make 2^63, one more than the largest 64-bit integer.
    const std::string big = std::to_string(int64_t{1} << 62);
    // The ham counts pass the upper bound with the second row, and 1e30 is beyond it alone. The
    // spam counts reach three times -2^62, below the lower bound, while 'x' has the integer value
    // 0.
    hand.Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('" + id + "', " + t + ", " + big +
              ", -" + big + "), ('" + id + "', " + t + ", " + big + ", -" + big + "), ('" + id + "', " + t + ", 7, -" +
              big + "), ('" + id + "', " + t + ", 1e30, 'x')");
    const std::string kMax = "9223372036854775807", kMin = "-9223372036854775808";
    auto buckets = [&] {
        return Rows(
            "SELECT span, n_rows, ham_sum, spam_sum, typeof(ham_sum), typeof(spam_sum) FROM so_stats_buckets "
            "WHERE so_id = '" +
            id + "' ORDER BY span");
    };
    // The time is a full minute, so the second and the minute bucket hold the same four rows. The
    // types are checked because a sum that overflowed into REAL would lose its low digits.
    EXPECT_EQ(buckets(), (std::vector<std::string>{"1|4|" + kMax + "|" + kMin + "|integer|integer",
                                                   "60|4|" + kMax + "|" + kMin + "|integer|integer"}));
    auto counts = [&] {
        // A new object per call, so the counts are read from the database again and not from an
        // earlier load.
        auto o = NewSenderEmail("s@x.com", "x.com", "acme", 1);
        SV_EXPECT_OK(o->Populate(Ctx(), periodLastHour));
        return std::to_string(o->GetHamMessages(periodLastHour)) + "|" +
               std::to_string(o->GetSpamMessages(periodLastHour));
    };
    EXPECT_EQ(counts(), kMax + "|" + kMin);
    // A verdict's row beside them: still saturated, no REAL.
    SV_ASSERT_OK(NewSenderEmail("s@x.com", "x.com", "acme", 2)->IncrementHamMessages(Ctx()));
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats_buckets WHERE typeof(ham_sum) != 'integer' OR "
                  "typeof(spam_sum) != 'integer'"),
              "0");
    // Removes both 2^62 rows and the 1e30 one, leaving 7 and the verdict's 2. Subtracting from a
    // saturated sum could not give 9, since the part above the bound was lost, so the bucket has
    // to be counted again from its rows.
    hand.Exec("DELETE FROM so_stats WHERE so_id = '" + id + "' AND (ham_count = " + big + " OR ham_count > 1e20)");
    EXPECT_EQ(buckets(),
              (std::vector<std::string>{"1|2|9|-" + big + "|integer|integer", "60|2|9|-" + big + "|integer|integer"}));
    EXPECT_EQ(counts(), "9|-" + big);
}

// A new row goes straight into its buckets while its counts and timestamp are integers within 2^61 and it replaces
// nothing; a bucket that this takes past 2^61 is counted again. Rows at, just past and far from each bound, alone
// and onto buckets near it, leave the same buckets as the rows' own totals.
TEST_F(RawCountsTest, InsertsAtTheDirectPathBoundsMatchTheRows) {
    SetNow(Utc(2024, 5, 1, 14, 35, 0));
    auto so = NewSenderEmail("s@x.com", "x.com", "acme", 1);
    SV_ASSERT_OK(so->Populate(Ctx(), periodNone));
    const std::string id = so->Id, t = std::to_string(NowUnix());
    HandConnection hand(db::AMDBPath(config::Instance().Storage));
    const int64_t b = int64_t{1} << 61;
    // Just past and just below the bound of 2^61, for the switch between adding directly and
    // counting again.
    const std::string B = std::to_string(b), B1 = std::to_string(b + 1), Bm = std::to_string(b - 1);
    // Each sequence from no rows: the ham and spam counts of one row at t per step.
    const std::vector<std::vector<std::string>> sequences = {
        {B + ", -" + B, B + ", -" + B, "1, -1", B1 + ", -" + B1, "'x', 0", "2.5, 1.5", "NULL, 0"},
        {Bm + ", -" + Bm, "1, -1", "1, -1", "1, -1", B + ", -" + B, "-" + B1 + ", " + B1},
        {"-" + B + ", " + B, "-" + B + ", " + B, "0, 0", "-" + Bm + ", " + Bm},
    };
    for (size_t i = 0; i < sequences.size(); ++i) {
        hand.Exec("DELETE FROM so_stats");
        for (size_t k = 0; k < sequences[i].size(); ++k) {
            SCOPED_TRACE("sequence " + std::to_string(i) + " step " + std::to_string(k) + ": " + sequences[i][k]);
            // One row per statement, checked at once, so a mismatch points to the step that took
            // the wrong path.
            hand.Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('" + id + "', " + t +
                      ", " + sequences[i][k] + ")");
            ExpectBucketsMatchRows();
            EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats_buckets WHERE typeof(ham_sum) != 'integer' OR "
                          "typeof(spam_sum) != 'integer'"),
                      "0");
            EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats_recount"), "0");
        }
        // Leaves the small rows in buckets that were past the bound, which must come back to exact
        // sums. SQLite sorts text after numbers, so the 'x' row goes too, while the NULL row
        // matches neither condition and stays.
        hand.Exec("DELETE FROM so_stats WHERE ham_count > 1000 OR ham_count < -1000");
        ExpectBucketsMatchRows();
    }
    // Timestamps at and past the bound, negative ones and ones on a minute: each in its second and its minute.
    hand.Exec("DELETE FROM so_stats");
    // Rows written so far per minute, from which the expected minute totals are derived.
    std::map<int64_t, int> perMinute;
    for (int64_t ts : {b, b + 1, -b, -b - 1, int64_t{-61}, int64_t{-60}, int64_t{-1}, int64_t{0}, int64_t{59}}) {
        SCOPED_TRACE(ts);
        hand.Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('" + id + "', " +
                  std::to_string(ts) + ", 3, 1)");
        // The % of C++ rounds toward zero, so a plain ts - ts % 60 would put -61 into minute -60.
        // Here -61 % 60 is -1, plus 60 is 59, and -61 - 59 gives -120.
        const int64_t minute = ts - (((ts % 60) + 60) % 60);
        const int n = ++perMinute[minute];
        // The second holds just this row, while the minute may be shared: -60 and -1 both fall
        // into minute -60, so after the second of them its bucket reads 60|2|6|2.
        EXPECT_EQ(Rows("SELECT span, n_rows, ham_sum, spam_sum FROM so_stats_buckets WHERE so_id = '" + id +
                       "' AND ((span = 1 AND ts = " + std::to_string(ts) +
                       ") OR (span = 60 AND ts = " + std::to_string(minute) + ")) ORDER BY span"),
                  (std::vector<std::string>{
                      "1|1|3|1", "60|" + std::to_string(n) + "|" + std::to_string(3 * n) + "|" + std::to_string(n)}));
    }
}

// An am.db of the two bucket tables (second and minute) upgrades to the one table with the same totals, and the
// triggers keep them from there on.
TEST_F(RawCountsTest, UpgradeFromTwoBucketTablesKeepsTheTotals) {
    // The fixture's database already has the current schema, so it is closed and its files removed
    // before an older one is built in the same place.
    db::Close();
    std::filesystem::remove_all(config::Instance().Storage.RootDir);
    db::MigrationSet upto6{"am", {}};
    for (const auto& f : db::EmbeddedMigrations("am").files) {
        // Version 6 is the last one taken, which leaves the later migrations to run on a file that
        // already has data.
        if (f.version <= 6) upto6.files.push_back(f);
    }
    InitDatabases(upto6, db::EmbeddedMigrations("quarantine"));
    SetNow(Utc(2024, 5, 1, 14, 35, 0));
    auto so = NewSenderEmail("s@x.com", "x.com", "acme", 2);
    SV_ASSERT_OK(so->Populate(Ctx(), periodNone));
    SV_ASSERT_OK(so->IncrementHamMessages(Ctx()));
    const int64_t now = NowUnix();
    // Rows an upgrade could easily bucket differently: a fraction, one older than the hour, text,
    // NULL and a negative time.
    Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ('" + so->Id + "', " +
         std::to_string(now - 3599) + ".5, 3, 0), ('" + so->Id + "', " + std::to_string(now - 4000) + ", 0, 2), ('" +
         so->Domain.Id + "', 'soon', 1, 1), ('" + so->Domain.Id + "', NULL, 1, 1), ('" + so->Domain.Id +
         "', -61, 4, 0)");
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats_by_second"), "7");
    db::Close();

    // This time the files are kept, so opening them with the default migrations upgrades the data
    // written above.
    InitDatabases();
    EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('so_stats_by_second', 'so_stats_by_minute', "
                  "'so_stat_so_id_idx')"),
              "0");
    ExpectCounts("upgraded");
    SV_ASSERT_OK(so->IncrementHamMessages(Ctx()));
    // A delete on rows from before the upgrade: -61 and now - 4000 go, the fractional time is
    // still inside the hour, and 'soon' and NULL do not compare as less. The triggers have to find
    // the migrated buckets to take the deleted rows out.
    Exec("DELETE FROM so_stats WHERE timestamp < " + std::to_string(now - 3600));
    ExpectCounts("written after the upgrade");
}

TEST_F(RawCountsTest, RandomSequencesMatchTheRows) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A fixed seed lets a failing run be repeated with the same build; the trace names the
        // seed.
        std::mt19937 rng(seed);
        auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        Exec("DELETE FROM so_stats");
        ids_.clear();
        // Starting between 22:40 and 23:40 brings midnight, where the recent bound changes its
        // rule, within reach of a few clock steps.
        SetNow(Utc(2024, 5, 1, 22, 40, 0) + std::chrono::seconds(pick(0, 3600)));
        // Has to come before the first step, because it fills ids_, from which anyId draws.
        ExpectCounts("start");
        HandConnection hand(db::AMDBPath(config::Instance().Storage));
        auto anyId = [&] { return ids_[pick(0, static_cast<int64_t>(ids_.size()) - 1)]; };
        auto anyRow = [&] {
            // The row is chosen when the statement runs, by a random offset modulo the number of
            // rows. MAX(..., 1) avoids a modulo by zero. On an empty table the subquery gives
            // NULL, so an update or delete matches nothing.
            return "(SELECT id FROM so_stats ORDER BY id LIMIT 1 OFFSET (SELECT " + std::to_string(pick(0, 1 << 20)) +
                   " % MAX(COUNT(*), 1) FROM so_stats))";
        };
        auto anyTs = [&](int64_t now) -> std::string {
            // Six of twenty draws give an odd or boundary value. The others go back up to 7300
            // seconds, a little over two hours, so rows land inside and outside both periods.
            switch (pick(0, 19)) {
                case 0:
                    return "NULL";
                case 1:
                    return "'text'";
                case 2:
                    return std::to_string(now - pick(0, 7300)) + ".5";
                case 3:
                    return std::to_string(now - 3600);
                case 4:
                    return std::to_string(recentBound(now) - pick(0, 1));
                case 5:
                    return std::to_string(now + pick(1, 4000));
                default:
                    return std::to_string(now - pick(0, 7300));
            }
        };
        auto anyCount = [&]() -> std::string {
            const int64_t k = pick(0, 5);
            // Both 0 and 4 give a count of 0, so two of six draws are zero and one is NULL.
            return k == 5 ? "NULL" : std::to_string(k == 4 ? 0 : k);
        };
        for (int step = 0; step < 150; ++step) {
            const int64_t now = NowUnix();
            std::string what;
            // Cases 12 and 13 have no label of their own and fall to the default, the clock step.
            switch (pick(0, 14)) {
                case 14:
                    // Every form of REPLACE over a row that exists, and an insert ignored over one.
                    switch (pick(0, 3)) {
                        // SQLite fires delete triggers for a replaced row only when recursive
                        // triggers are on, and they are off by default on a connection like this
                        // one. The buckets must lose the old row all the same.
                        case 0:
                            what =
                                "INSERT OR REPLACE INTO so_stats (id, so_id, timestamp, ham_count, spam_count) "
                                "VALUES (" +
                                anyRow() + ", '" + anyId() + "', " + anyTs(now) + ", " + anyCount() + ", " +
                                anyCount() + ")";
                            break;
                        case 1:
                            what = "REPLACE INTO so_stats (id, so_id, timestamp, ham_count) VALUES (" + anyRow() +
                                   ", '" + anyId() + "', " + anyTs(now) + ", " + anyCount() + ")";
                            break;
                        case 2:
                            // The two ids are drawn separately. When they differ, the row that
                            // held the target id disappears and the other takes its place; when
                            // they are the same, nothing changes.
                            what = "UPDATE OR REPLACE so_stats SET id = " + anyRow() + " WHERE id = " + anyRow();
                            break;
                        default:
                            // Over an existing id the insert is dropped, so its 9 must not reach
                            // the buckets.
                            what = "INSERT OR IGNORE INTO so_stats (id, so_id, timestamp, ham_count) VALUES (" +
                                   anyRow() + ", '" + anyId() + "', " + anyTs(now) + ", 9)";
                            break;
                    }
                    hand.Exec(what);
                    break;
                case 0:
                case 1:
                case 2: {
                    const Edge& e = edges_[pick(0, static_cast<int64_t>(edges_.size()) - 1)];
                    what = "ham " + e.name;
                    auto so = Make(e, pick(1, 5));
                    SV_ASSERT_OK(so->IncrementHamMessages(Ctx()));
                    break;
                }
                case 3: {
                    const Edge& e = edges_[pick(0, static_cast<int64_t>(edges_.size()) - 1)];
                    what = "spam " + e.name;
                    auto so = Make(e, pick(1, 5));
                    SV_ASSERT_OK(so->IncrementSpamMessages(Ctx()));
                    break;
                }
                case 4:
                case 5: {
                    // Up to four rows in one statement, possibly for the same object and second,
                    // so a single statement can touch one bucket several times.
                    std::string sql = "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ";
                    for (int64_t n = pick(1, 4); n > 0; --n) {
                        sql += "('" + anyId() + "', " + anyTs(now) + ", " + anyCount() + ", " + anyCount() + ")";
                        if (n > 1) sql += ", ";
                    }
                    what = sql;
                    hand.Exec(sql);
                    break;
                }
                case 6:
                    what = "UPDATE so_stats SET timestamp = " + anyTs(now) + ", ham_count = " + anyCount() +
                           ", spam_count = " + anyCount() + " WHERE id = " + anyRow();
                    hand.Exec(what);
                    break;
                case 7:
                    // Either one row or a whole stretch of an object's older rows, which can empty
                    // several buckets in one statement.
                    what = pick(0, 1) == 0 ? "DELETE FROM so_stats WHERE id = " + anyRow()
                                           : "DELETE FROM so_stats WHERE so_id = '" + anyId() + "' AND timestamp < " +
                                                 std::to_string(now - pick(0, 3600));
                    hand.Exec(what);
                    break;
                case 8:
                case 9:
                case 10: {
                    // The jobs may fold or remove raw rows. The comparison is with the rows that
                    // remain, so it holds whichever job ran and however often.
                    const std::pair<const char*, base::Status (*)(const base::Context&)> jobs[] = {
                        {"hourly", aggregator::RunHourlyAggregation},
                        {"daily", aggregator::RunDailyAggregation},
                        {"retention", aggregator::CleanActivityMonitorTables}};
                    const auto& [name, run] = jobs[pick(0, 2)];
                    what = name;
                    SV_ASSERT_OK(run(Ctx()));
                    break;
                }
                case 11:
                    what = "repair";
                    // The repair is a one-off, so so_sync is emptied first to keep a record of an
                    // earlier run from holding it back.
                    hand.Exec("DELETE FROM so_sync");
                    SV_ASSERT_OK(sync::removeScriptStatAsOf(Ctx(), true, "1.0.0-1"));
                    break;
                default: {
                    // Small steps and long ones, across hour and day boundaries.
                    const int64_t d = pick(0, 3) == 0 ? pick(1800, 30000) : pick(1, 900);
                    what = "clock +" + std::to_string(d);
                    // No row changes in this step. What the check sees is the two bounds moving
                    // over rows that stay where they are.
                    SetNow(Now() + std::chrono::seconds(d));
                    break;
                }
            }
            ExpectCounts("step " + std::to_string(step) + ": " + what);
            // Stops at the first mismatch, since later steps would build on the same wrong state
            // and bury the step that caused it.
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

// The spam count of a stored message against the statement it replaces ("... WHERE id IN (SELECT MAX(id) FROM
// so_stats WHERE so_id IN (...) AND ham_count != 0 GROUP BY so_id)"), run on a copy of the rows with the same count
// and time: every row, its values and their types, after stored spam at random points among verdicts and
// hand-written rows (ham rows with 0, NULL, negative and text counts, explicit ids, several objects interleaved).
TEST_F(RawCountsTest, StoredSpamChangesTheRowsOfTheStatementItReplaces) {
    auto rowsOf = [&](const std::string& table) {
        // The types are part of the comparison, because 0 and 0.0 or a number and its text could
        // otherwise pass as equal.
        return Rows(
            "SELECT id, so_id, timestamp, typeof(timestamp), ham_count, typeof(ham_count), spam_count, "
            "typeof(spam_count) FROM " +
            table + " ORDER BY id");
    };
    for (uint32_t seed : {11u, 12u, 13u, 14u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        Exec("DELETE FROM so_stats");
        Exec("UPDATE so_sender_emails SET limits = -1");
        ids_.clear();
        SetNow(Utc(2024, 5, 1, 9, 10, 0) + std::chrono::seconds(pick(0, 3600)));
        HandConnection hand(db::AMDBPath(config::Instance().Storage));
        // Every object gets its ids known, and one sender address a limit of its own (a counted set of one).
        for (const auto& e : edges_) {
            auto so = Make(e, 1);
            SV_ASSERT_OK(so->Populate(Ctx(), periodNone));
            for (const senderObject* o : Chain(*so, e)) {
                if (std::find(ids_.begin(), ids_.end(), o->Id) == ids_.end()) ids_.push_back(o->Id);
            }
        }
        // Comes after the loop above, whose Populate calls create the row that this updates.
        hand.Exec("UPDATE so_sender_emails SET limits = 7 WHERE sender_email = 'u@y.com'");
        auto anyId = [&] { return ids_[pick(0, static_cast<int64_t>(ids_.size()) - 1)]; };
        // In SQL, negative and text counts satisfy ham_count != 0 and so mark a ham row, while 0,
        // 0.0 and NULL do not. The new code has to make the same distinction to pick the same row.
        auto anyCount = [&]() -> std::string {
            switch (pick(0, 7)) {
                case 0:
                    return "NULL";
                case 1:
                    return "0";
                case 2:
                    return "-" + std::to_string(pick(1, 3));
                case 3:
                    return "'text'";
                case 4:
                    return "0.0";
                default:
                    return std::to_string(pick(1, 4));
            }
        };
        int spams = 0;
        for (int step = 0; step < 160; ++step) {
            const int64_t now = NowUnix();
            std::string what;
            // Cases 7, 8 and 9 have no label and go to the default, so about three steps in ten
            // store spam.
            switch (pick(0, 9)) {
                case 0:
                case 1: {
                    const Edge& e = edges_[pick(0, static_cast<int64_t>(edges_.size()) - 1)];
                    what = "ham " + e.name;
                    auto so = Make(e, pick(1, 5));
                    SV_ASSERT_OK(so->IncrementHamMessages(Ctx()));
                    break;
                }
                case 2:
                case 3: {
                    std::string sql = "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES ";
                    for (int64_t n = pick(1, 5); n > 0; --n) {
                        sql += "('" + anyId() + "', " + std::to_string(now - pick(0, 5000)) + ", " + anyCount() + ", " +
                               anyCount() + ")";
                        if (n > 1) sql += ", ";
                    }
                    what = sql;
                    hand.Exec(sql);
                    break;
                }
                case 4:
                    // An explicit id above the others: the next rows are numbered after it.
                    what = "explicit id";
                    // COALESCE covers the empty table, where MAX(id) is NULL. The jump of up to 50
                    // leaves gaps, so an id says something about order but not about the number of
                    // rows.
                    hand.Exec(
                        "INSERT INTO so_stats (id, so_id, timestamp, ham_count, spam_count) VALUES "
                        "((SELECT COALESCE(MAX(id), 0) + " +
                        std::to_string(pick(1, 50)) + " FROM so_stats), '" + anyId() + "', " + std::to_string(now) +
                        ", " + anyCount() + ", 0)");
                    break;
                case 5:
                    what = "delete or rewrite some rows";
                    hand.Exec(pick(0, 1) == 0 ? "DELETE FROM so_stats WHERE id % " + std::to_string(pick(5, 9)) +
                                                    " = " + std::to_string(pick(0, 4))
                                              : "UPDATE so_stats SET ham_count = " + anyCount() + " WHERE id % " +
                                                    std::to_string(pick(3, 7)) + " = 0");
                    break;
                case 6:
                    what = "clock";
                    SetNow(Now() + std::chrono::seconds(pick(1, 120)));
                    break;
                default: {
                    const Edge& e = edges_[pick(0, static_cast<int64_t>(edges_.size()) - 1)];
                    const int64_t count = pick(1, 9);
                    what = "stored spam " + e.name;
                    // A separate object finds the ids of the chain, so the one under test below
                    // starts without anything loaded.
                    auto probe = Make(e, count);
                    SV_ASSERT_OK(probe->Populate(Ctx(), periodNone));
                    std::vector<std::string> set;
                    for (const senderObject* o : Chain(*probe, e)) {
                        set.push_back(o->Id);
                        if (o->LimitsIsExclusion()) break;
                    }
                    Exec("DROP TABLE IF EXISTS so_stats_copy");
                    // A table made this way gets the values but no triggers, so the reference
                    // update leaves the buckets of so_stats alone. The copy has to be taken before
                    // the spam is stored.
                    Exec("CREATE TABLE so_stats_copy AS SELECT * FROM so_stats");
                    std::string in;
                    // The arguments follow the placeholders: the spam count, the time, then one id
                    // per object in the set.
                    db::Args args{count, NowUnix()};
                    for (const auto& id : set) {
                        in += in.empty() ? "?" : ", ?";
                        args.emplace_back(id);
                    }
                    // Turns the ham row with the highest id of each object in the set into a spam
                    // row. The clock stands still between this and the call below, so both write
                    // the same time.
                    auto ref = AM().Exec(Ctx(),
                                         "UPDATE so_stats_copy SET ham_count = 0, spam_count = ?, timestamp = ? "
                                         "WHERE id IN (SELECT MAX(id) FROM so_stats_copy WHERE so_id IN (" +
                                             in + ") AND ham_count != 0 GROUP BY so_id)",
                                         args);
                    SV_ASSERT_OK(ref);
                    // Drops reports from earlier steps, so that the ones read below come from this
                    // spam count.
                    sink_->Clear();
                    auto so = Make(e, count);
                    SV_ASSERT_OK(so->IncrementSpamMessages(Ctx()));
                    EXPECT_EQ(rowsOf("so_stats"), rowsOf("so_stats_copy")) << what;
                    std::vector<std::string> reports;
                    // An object without a ham row has nothing to convert, and the shortfall has to
                    // be reported. With three objects and ham rows for two, the text reads
                    // expected - 3, got - 2.
                    if (ref->rowsAffected != static_cast<int64_t>(set.size())) {
                        reports.push_back("[save] incrementSpam: wrong affected rows count, expected - " +
                                          std::to_string(set.size()) + ", got - " + std::to_string(ref->rowsAffected));
                    }
                    EXPECT_EQ(ReportTexts(), reports) << what;
                    ++spams;
                    break;
                }
            }
            ExpectBucketsMatchRows();
            if (HasFatalFailure() || HasFailure()) {
                // The steps have no trace of their own here, so this adds the step and its
                // statement to the failure before stopping.
                ADD_FAILURE() << "step " << step << ": " << what;
                return;
            }
        }
        // Guards against a run that passes because it hardly stored any spam; 160 steps should
        // give about 48.
        EXPECT_GT(spams, 20);
    }
}

}  // namespace
}  // namespace sv::models::am
