// The batched hourly and daily folds against the plain one-transaction statements they stand for
// (HourlyAggregationPlain, DailyAggregationPlain), run on a copy of the same database: random histories (whole and
// odd timestamps, NULL counts, existing buckets, objects of no kind, rows at the bounds), batches of a few rows,
// every table compared row by row afterwards.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/am/aggregator/aggregator.h"
#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::models::am::aggregator {
namespace {

using testing::UnixOf;
using testing::Utc;

// Each name is both an object table and the prefix of its _stat_hourly and _stat_daily tables. A
// kind added here also needs the i % 4 in History() and the list of tables emptied in the test to
// follow.
constexpr const char* kKinds[] = {"so_accounts", "so_domains", "so_sender_emails", "so_scripts"};

// The copy the plain statements run on.
class Copy {
public:
    // EXPECT is used because gtest's ASSERT does not compile in a constructor. The handle has one
    // owner, hence no copying: a second one would close it again.
    explicit Copy(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &h_), SQLITE_OK); }
    ~Copy() { sqlite3_close(h_); }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    // sqlite3_exec runs the statements of a whole script in turn and stops at the first that
    // fails. Its message is SQLite's memory, so sqlite3_free releases it; null is fine there.
    void Exec(const std::string& sql) {
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << sql;
        sqlite3_free(msg);
    }
    // Column 0 of every row.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // SQL NULL would come back as a null pointer, which std::string cannot take. Tables()
            // puts quote() around each column, so a NULL arrives as the text NULL. The copy is
            // needed because the next step invalidates the pointer.
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* h_ = nullptr;
};

class FoldDiffTest : public testing::AMFixture {
protected:
    void TearDown() override {
        // The batch size is set through a free function, not a member, so it would not go away
        // with the fixture; 0 takes the test's value back out.
        SetFoldBatchRowsForTesting(0);
        AMFixture::TearDown();
    }

    // The fixed seed makes a failing history come back on the next run with the same standard
    // library. The histories share this one engine, so an added or removed Pick() changes those
    // after it, and history 7 cannot be replayed without 0 to 6.
    std::mt19937 rng_{4109};
    int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

    // Every table the folds touch, each row as its values quoted (so their types show), in a fixed order.
    static std::vector<std::string> Tables(const std::function<std::vector<std::string>(const std::string&)>& rows) {
        std::vector<std::string> out;
        auto add = [&](const std::string& table, const std::vector<std::string>& cols, const std::string& order) {
            // For {"id", "day"} this builds quote(id) || '|' || quote(day), giving rows like
            // 'acc0'|'2024-05-01'. quote() keeps 5, '5' and NULL apart, so a count stored with
            // another type is a difference too.
            std::string sel;
            for (const auto& c : cols) sel += (sel.empty() ? "" : " || '|' || ") + ("quote(" + c + ")");
            out.push_back("== " + table);
            for (auto& r : rows("SELECT " + sel + " FROM " + table + " ORDER BY " + order)) out.push_back(std::move(r));
        };
        add("so_stats", {"id", "so_id", "timestamp", "ham_count", "spam_count"}, "id");
        add("so_stats_buckets", {"so_id", "span", "ts", "n_rows", "ham_sum", "spam_sum", "ham_rows", "spam_rows"},
            "so_id, span, ts");
        add("so_stats_hour_buckets", {"so_id", "ts", "n_rows", "ham_sum", "spam_sum", "ham_rows", "spam_rows"},
            "so_id, ts");
        const std::vector<std::string> counters{"ham_count_by_senders", "spam_count_by_senders",
                                                "ham_count_by_recipients", "spam_count_by_recipients"};
        for (const char* k : kKinds) {
            std::vector<std::string> h{"id", "datetime"}, d{"id", "day"};
            h.insert(h.end(), counters.begin(), counters.end());
            d.insert(d.end(), counters.begin(), counters.end());
            add(std::string(k) + "_stat_hourly", h, "id, datetime");
            add(std::string(k) + "_stat_daily", d, "id, day");
        }
        return out;
    }
    std::vector<std::string> Mine() {
        return Tables([&](const std::string& sql) {
            std::vector<std::string> out;
            auto st = AM().ForEach(Ctx(), sql, {}, [&](const db::Row& row) -> base::Status {
                out.push_back(row.Text(0));
                return base::Ok();
            });
            SV_EXPECT_OK(st);
            return out;
        });
    }

    // A random history of about `rows` raw rows over the 50 hours before now, with hourly and daily rows.
    void History(int64_t now, int rows) {
        std::vector<std::pair<std::string, std::string>> objects;
        for (int i = 0; i < 12; ++i) {
            const char* k = kKinds[i % 4];
            // Skips "so_" and takes three letters: acc0, dom1, sen2, scr3, acc4 and so on, three
            // objects of each kind.
            const std::string id = std::string(k).substr(3, 3) + std::to_string(i);
            Exec(fmt::format("INSERT INTO {} (id) VALUES (?)", k), {id});
            objects.emplace_back(k, id);
        }
        // Its raw rows name an id found in no object table. The empty kind keeps it out of the
        // hourly and daily seeding below, which needs a table name.
        objects.emplace_back("", "orphan");
        auto count = [&]() -> db::Arg {
            switch (Pick(0, 9)) {
                case 0:
                    return nullptr;
                case 1:
                case 2:
                case 3:
                    return 0;
                default:
                    return Pick(1, 4);
            }
        };
        // Midnight UTC at or before now. The second modulo keeps the remainder from going
        // negative: for now = -1 it is 86399, which gives -86400, where a single modulo would give
        // 0, a time after now.
        const int64_t today = now - (((now % 86400) + 86400) % 86400);
        for (int i = 0; i < rows; ++i) {
            const auto& [kind, id] = objects[static_cast<size_t>(Pick(0, static_cast<int64_t>(objects.size()) - 1))];
            db::Arg ts = nullptr;
            switch (Pick(0, 9)) {
                case 0:
                    ts = (now / 3600 - Pick(0, 3)) * 3600;  // an hour's first second
                    break;
                case 1:
                    ts = today - 3600 + Pick(-1, 1);  // around yesterday 23:00:00
                    break;
                case 2:
                    ts = static_cast<double>(now - Pick(0, 50 * 3600)) + 0.5;
                    break;
                case 3:
                    // This break leaves the switch with ts still null: a quarter of one case in
                    // ten, so about one raw row in 40.
                    if (Pick(0, 3) == 0) break;  // NULL
                    [[fallthrough]];
                default:
                    ts = now - Pick(0, 50 * 3600);
            }
            Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)",
                 {id, ts, count(), count()});
        }
        for (const auto& [kind, id] : objects) {
            if (kind.empty()) continue;
            for (int i = 0; i < 3; ++i) {
                // Draws are rounded down to the hour, so two of the three may name the same one;
                // OR IGNORE lets the seeding go on when the table's key refuses the second. Values
                // are given by position, in the tables' column order.
                Exec(fmt::format("INSERT OR IGNORE INTO {}_stat_hourly VALUES (?, strftime('%Y-%m-%d %H:00:00', ?, "
                                 "'unixepoch'), ?, ?, ?, ?)",
                                 kind),
                     {id, now - Pick(0, 50) * 3600, count(), count(), count(), count()});
                Exec(fmt::format("INSERT OR IGNORE INTO {}_stat_daily VALUES (?, date(?, 'unixepoch'), ?, ?, ?, ?)",
                                 kind),
                     {id, now - Pick(0, 31) * 86400, count(), count(), count(), count()});
            }
        }
    }

    std::string CopyPath() { return config::Instance().Storage.RootDir + "/copy.db"; }
    std::unique_ptr<Copy> MakeCopy() {
        // VACUUM INTO refuses a target that already has content, so the file of the previous
        // history must go first. That history's Copy was closed at the end of its loop pass.
        std::filesystem::remove(CopyPath());
        Exec("VACUUM INTO ?", {CopyPath()});
        return std::make_unique<Copy>(CopyPath());
    }
};

TEST_F(FoldDiffTest, BatchesEndWhereOneTransactionEnds) {
    const std::vector<SysTime> nows{Utc(2024, 5, 2, 10, 0, 1), Utc(2024, 5, 2, 0, 0, 1), Utc(2024, 5, 2, 0, 59, 59),
                                    Utc(2024, 5, 2, 1, 0, 1), Utc(2024, 5, 2, 17, 42, 13)};
    for (int h = 0; h < 40; ++h) {
        for (const char* t : {"so_stats", "so_accounts", "so_domains", "so_sender_emails", "so_scripts"}) {
            Exec(std::string("DELETE FROM ") + t);
        }
        for (const char* k : kKinds) {
            Exec(fmt::format("DELETE FROM {}_stat_hourly", k));
            Exec(fmt::format("DELETE FROM {}_stat_daily", k));
        }
        const SysTime now = nows[static_cast<size_t>(h) % nows.size()];
        SetNow(now);
        History(UnixOf(now), static_cast<int>(Pick(0, 200)));
        SetFoldBatchRowsForTesting(Pick(1, 30));
        // Taken after the seeding and before the fold, so both sides start from equal rows. Later,
        // the job reads the clock set above while the plain statement is handed the same second.
        auto copy = MakeCopy();
        const bool daily = Pick(0, 1) == 0;
        if (daily) {
            SV_ASSERT_OK(RunDailyAggregation(Ctx()));
            copy->Exec(DailyAggregationPlain(UnixOf(now)));
        } else {
            SV_ASSERT_OK(RunHourlyAggregation(Ctx()));
            copy->Exec(HourlyAggregationPlain(UnixOf(now), -1));
        }
        ASSERT_EQ(Mine(), Tables([&](const std::string& sql) { return copy->Rows(sql); }))
            << "history " << h << (daily ? " daily" : " hourly");
    }
}

}  // namespace
}  // namespace sv::models::am::aggregator
