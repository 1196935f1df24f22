// Sender-object statistics on a busy chain: an address, its domain and its account each hold `--rows` raw rows of
// the last hour. Populate (periods 1, 5 and 6 with their reads) and IncrementHamMessages, beside the floor of the
// same count statement stepped through sqlite3 directly, and a copy of the database without the covering index.
// Ratios are printed at the end, never asserted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "models/am/clock.h"
#include "models/am/init.h"
#include "models/am/sender_email.h"

namespace {

using namespace sv;
namespace am = sv::models::am;

// Rows seeded per object. main may change it before the benchmarks run, and Finalize prints it
// beside the ratios.
int64_t gRows = 20000;
std::string gDir;

// A CASE without ELSE gives NULL and COUNT skips NULL, so each column counts the rows with a
// non-zero figure. It does not sum the messages.
const char* kBareCount =
    "SELECT COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END) FROM so_stats "
    "WHERE so_id = ? AND timestamp > ?";

// Two separate roots, so that dropping the index in one copy leaves the other as it was built.
std::string rootOf(bool cover) { return gDir + (cover ? "/cover" : "/plain"); }
std::string amFileOf(bool cover) { return rootOf(cover) + "/am.db"; }

// Makes the process's databases those of one copy (seeded on first use).
bool use(bool cover) {
    // -1 matches neither copy, so the first call always opens a database. Later calls for the copy
    // already open return at once.
    static int current = -1;
    if (current == static_cast<int>(cover)) return true;
    auto& storage = config::Instance().Storage;
    storage.RootDir = rootOf(cover);
    storage.QuarantineIndexName = "quarantine.db";
    storage.ActivityMonitorIndexName = "am.db";
    if (auto st = db::Init(storage); !st) {
        std::fprintf(stderr, "init: %s\n", st.error().Text().c_str());
        return false;
    }
    current = cover;
    // The caches hold the other copy's identifiers.
    am::ResetStateForTesting();
    const bool cacheWas = config::Instance().SenderObject.CacheEnabled;
    config::Instance().SenderObject.CacheEnabled = false;
    // The destructor puts the caller's cache setting back on every return path below, failures
    // included.
    struct Restore {
        bool was;
        ~Restore() { config::Instance().SenderObject.CacheEnabled = was; }
    } restore{cacheWas};
    const auto ctx = base::Context::Background();
    int64_t n = 0;
    // The harness may call one benchmark function several times, and both copies are visited
    // again. Raw rows already present mean an earlier call seeded this copy, and a second insert
    // would change the row count the ratios rest on.
    if (!db::AMDB().Get(ctx, "SELECT count(*) FROM so_stats", {}, n) || n > 0) return true;

    auto seed = am::NewSenderEmail("bench@example.test", "example.test", "bench", 1);
    // The insert below reads the three Ids from this object, so Populate has to run before it.
    if (!seed->Populate(ctx, am::periodNone)) return false;
    for (const std::string& id : {seed->Id, seed->Domain.Id, seed->Domain.Account.Id}) {
        // The recursive query yields i from 1 to gRows and binds gRows, the object and the time in
        // that order. Row i = 10 lies 10 s back with ham 2 and spam 1. Timestamps reach at most
        // 2999 s back, so all rows start inside the hour, and every tenth has spam.
        auto r = db::AMDB().Exec(ctx,
                                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
                                 "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) "
                                 "SELECT ?, ? - (i % 3000), 1 + (i % 3), CASE WHEN i % 10 = 0 THEN 1 ELSE 0 END FROM c",
                                 {gRows, id, am::NowUnix()});
        if (!r) return false;
    }
    // The index goes only after the rows are in and before ANALYZE, so the planner's figures
    // describe the final schema.
    if (!cover) (void)db::AMDB().Exec(ctx, "DROP INDEX so_stats_so_id_ts_cover_idx");
    (void)db::AMDB().Exec(ctx, "ANALYZE");
    return true;
}

void populate(benchmark::State& state, bool cover) {
    if (!use(cover)) return state.SkipWithError("set-up failed");
    config::Instance().SenderObject.CacheEnabled = state.range(0) != 0;
    const auto ctx = base::Context::Background();
    int64_t total = 0;
    for (auto _ : state) {
        // A new object each round, so no counts kept in the previous one are reused. Building it
        // is part of the measured time.
        auto se = am::NewSenderEmail("bench@example.test", "example.test", "bench", 1);
        for (auto p : {am::periodAllTheTime, am::periodLastHour, am::periodMinTimestamp}) {
            if (auto st = se->Populate(ctx, p); !st) return state.SkipWithError(st.error().Text().c_str());
        }
        // Climbs from the address through its parents until there is none, so the reads of every
        // level are timed with the Populate.
        for (const am::BaseSenderObjectAPI* o = se.get(); o != nullptr; o = o->GetParent()) {
            total += o->GetHamMessages(am::periodAllTheTime) + o->GetSpamMessages(am::periodAllTheTime) +
                     o->GetHamMessages(am::periodLastHour) + o->GetMinTimestamp();
        }
    }
    // The sum is used here so that the compiler cannot drop the reads that built it.
    benchmark::DoNotOptimize(total);
}

void BM_Populate(benchmark::State& state) { populate(state, true); }
// The argument is the cache switch, 0 off and 1 on. It also becomes the suffix of the run's name,
// by which Finalize looks the run up.
BENCHMARK(BM_Populate)->Arg(0)->Arg(1);

void BM_PopulateWithoutCoveringIndex(benchmark::State& state) { populate(state, false); }
BENCHMARK(BM_PopulateWithoutCoveringIndex)->Arg(0)->Arg(1);

void BM_IncrementHamMessages(benchmark::State& state) {
    if (!use(true)) return state.SkipWithError("set-up failed");
    config::Instance().SenderObject.CacheEnabled = state.range(0) != 0;
    const auto ctx = base::Context::Background();
    // Each round times one new object and one increment on it, on the copy that has the covering
    // index.
    for (auto _ : state) {
        auto se = am::NewSenderEmail("bench@example.test", "example.test", "bench", 2);
        if (auto st = se->IncrementHamMessages(ctx); !st) return state.SkipWithError(st.error().Text().c_str());
    }
}
BENCHMARK(BM_IncrementHamMessages)->Arg(0)->Arg(1);

// The floor: one count statement of one object, prepared once, stepped through sqlite3 itself.
void bareCount(benchmark::State& state, bool cover) {
    if (!use(cover)) return state.SkipWithError("set-up failed");
    std::string id;
    // No WHERE is needed: the benchmarks here work with a single sender address, which use() has
    // put in place.
    if (!db::AMDB().Get(base::Context::Background(), "SELECT id FROM so_sender_emails", {}, id)) {
        return state.SkipWithError("no object");
    }
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(amFileOf(cover).c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when the open fails, and it must still be closed.
        // Closing a null handle does nothing.
        sqlite3_close(h);
        return state.SkipWithError("open failed");
    }
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, kBareCount, -1, &s, nullptr);
    int64_t total = 0;
    for (auto _ : state) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because id
        // outlives the statement.
        sqlite3_bind_text(s, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        // The window moves with the clock. The oldest seeded row can be 2999 s old at seeding, so
        // rows begin to drop out of the 3600 s only after 601 s.
        sqlite3_bind_int64(s, 2, am::NowUnix() - 3600);
        // An aggregate without GROUP BY gives exactly one row, so a single step completes the
        // count.
        if (sqlite3_step(s) == SQLITE_ROW) total += sqlite3_column_int64(s, 0);
        // A statement that has been stepped refuses new bindings until it is reset.
        sqlite3_reset(s);
    }
    benchmark::DoNotOptimize(total);
    // The statement goes first, because sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(s);
    sqlite3_close(h);
}

void BM_FloorBareCount(benchmark::State& state) { bareCount(state, true); }
BENCHMARK(BM_FloorBareCount);

void BM_FloorBareCountWithoutCoveringIndex(benchmark::State& state) { bareCount(state, false); }
BENCHMARK(BM_FloorBareCountWithoutCoveringIndex);

// Prints the console lines, then the ratios between the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Failed runs and aggregates such as means are left out. With repetitions the last one
            // replaces those before it.
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The ratios wait until all runs are in, so the order of the benchmarks does not matter.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nrows per object: %lld\n", static_cast<long long>(gRows));
        // A Populate of periods 1, 5 and 6 runs six raw counts (periods 4 and 5 of three objects).
        ratio("BM_Populate/0", "BM_FloorBareCount", 6, "Populate, cache off / 6 bare counts");
        ratio("BM_Populate/1", "BM_FloorBareCount", 6, "Populate, cache on / 6 bare counts");
        ratio("BM_PopulateWithoutCoveringIndex/0", "BM_Populate/0", 1, "Populate without / with the covering index");
        ratio("BM_FloorBareCountWithoutCoveringIndex", "BM_FloorBareCount", 1,
              "bare count without / with the covering index");
        ratio("BM_IncrementHamMessages/0", "BM_FloorBareCount", 1, "IncrementHamMessages, cache off / bare count");
        ratio("BM_IncrementHamMessages/1", "BM_FloorBareCount", 1, "IncrementHamMessages, cache on / bare count");
    }

private:
    // Prints a / (b * times): 60 against a floor of 8 taken 6 times is 60 / 48 = 1.25. A run that
    // was filtered out or failed has no entry, and its line is left out.
    void ratio(const std::string& a, const std::string& b, double times, const char* what) {
        auto ia = times_.find(a), ib = times_.find(b);
        if (ia == times_.end() || ib == times_.end() || ib->second <= 0) return;
        std::printf("%-50s %8.2f\n", what, ia->second / (ib->second * times));
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        // Our own option is taken out first, since the harness would report it as unrecognized and
        // end the program.
        if (std::strncmp(argv[i], "--rows=", 7) == 0) {
            gRows = std::strtoll(argv[i] + 7, nullptr, 10);
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    // mkdtemp replaces the six X in place, so the path has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-am-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    gDir = tmpl;
    log::InitLogger("warn", false, {});
    am::Init();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The databases are closed before their files are removed. The error_code overload below keeps
    // a failed removal from throwing.
    db::Close();
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
    return 0;
}
