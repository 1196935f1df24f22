// Both databases' WAL files and the README's backup under steady stores, in-process on a scratch storage root with
// the service's own pools, pragmas and checkpointer: an index of --index-mb MB; a spam wave of --wave-mb MB written
// at full speed beside a reader that holds one snapshot all along (the WAL grows to its bound); then --rate stores a
// second for --seconds, each a transaction of a 4 KiB row on the quarantine index and a verdict's three raw rows on
// the activity monitor's, beside an administrator's reads (a snapshot held --read-ms, then --read-gap-ms without;
// with no gap no checkpoint ever copies the whole WAL and it grows without a bound). `VACUUM INTO`
// of the index (as the README's `sqlite3` line runs it) idle before the load and under it; then both -wal files
// every 5 s (or --every) for --after seconds once the load ends, and every --every seconds during it. Figures beside
// the targets, never asserted.
//
//   wal_backup --index-mb 300 --wave-mb 300 --rate 100 --seconds 600 --after 90 --every 5
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "log/log.h"

namespace {

using namespace sv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The defaults are the run used when no flags are given; main raises a rate below 1 to 1 before it
// is used.
struct Options {
    int64_t indexMB = 300;
    int64_t waveMB = 300;
    double rate = 100;
    double seconds = 600;
    double after = 60;
    // 0 prints no size lines during the load, while the watch after the load then falls back to 5
    // s steps.
    double every = 0;
    int readMs = 2000;
    int readGapMs = 1000;
    // Empty makes main create a scratch directory and delete it at the end; a directory named by
    // the user is kept.
    std::string dir;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mib(uintmax_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

// Gives 0 on an error instead of throwing, so a -wal file that does not exist counts as an empty
// one.
uintmax_t fileSize(const std::string& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Lets a step be tested and reported in one expression. It takes a plain Status, so callers
// holding a result with a value first reduce it to Ok or to its error.
bool check(const base::Status& st, const char* what) {
    if (!st) std::fprintf(stderr, "wal_backup: %s: %s\n", what, st.error().Text().c_str());
    return static_cast<bool>(st);
}

// One store: a 4 KiB row of the index in a transaction, and a verdict's rows on the activity monitor's database.
bool store(std::mt19937& rng, int64_t n) {
    const auto ctx = base::Context::Background();
    {
        // The index row commits in a scope of its own before the second database is touched. The
        // two writes are not atomic together: a failure further down leaves the index row in
        // place.
        auto tx = db::QuarantineDB().Begin(ctx);
        if (!check(tx ? base::Ok() : base::Fail(tx.error()), "begin")) return false;
        auto r = tx->Exec(ctx, "INSERT INTO bench_rows (k, body) VALUES (?, randomblob(4096))",
                          {"key-" + std::to_string(rng() % 1000000)});
        if (!check(r ? base::Ok() : base::Fail(r.error()), "row") || !check(tx->Commit(), "commit")) return false;
    }
    auto tx = db::AMDB().Begin(ctx);
    if (!check(tx ? base::Ok() : base::Fail(tx.error()), "begin am")) return false;
    // One number picks all three ids, so a sender keeps the same domain and account: 437 gives
    // se-437, dom-37 and acc-7.
    const int64_t s = static_cast<int64_t>(rng() % 1000);
    for (const std::string& id :
         {"se-" + std::to_string(s), "dom-" + std::to_string(s % 100), "acc-" + std::to_string(s % 10)}) {
        // The time is shifted back by 0, 1 or 2 seconds in turn, so stores within the same second
        // spread over three timestamps.
        auto r = tx->Exec(ctx, "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, 3, 0)",
                          {id, static_cast<int64_t>(std::time(nullptr)) - (n % 3)});
        if (!check(r ? base::Ok() : base::Fail(r.error()), "raw row")) return false;
    }
    return check(tx->Commit(), "commit am");
}

// The README's line: one connection of its own, the copy from one read snapshot. Seconds, or -1.
double vacuumInto(const std::string& from, const std::string& to) {
    // VACUUM INTO refuses a target that already holds data, so a copy left by an earlier run in
    // the same directory has to go first.
    fs::remove(to);
    sqlite3* h = nullptr;
    const auto t0 = Clock::now();
    if (sqlite3_open_v2(from.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, and it must still be
        // closed; closing a null one does nothing.
        sqlite3_close(h);
        return -1;
    }
    // This connection is outside the service's pools, so it needs its own wait of up to 5 s for a
    // lock before it reports busy.
    sqlite3_busy_timeout(h, 5000);
    char* msg = nullptr;
    const int rc = sqlite3_exec(h, ("VACUUM INTO '" + to + "'").c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) std::fprintf(stderr, "wal_backup: VACUUM INTO: %s\n", msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
    // The time runs from before the open to after the close, so it covers the whole life of the
    // connection, much as running a command would.
    return rc == SQLITE_OK ? ms(Clock::now() - t0) / 1000 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app("Both WAL files and the backup under steady stores", "wal_backup");
    app.allow_extras();
    app.add_option("--index-mb", o.indexMB, "size of the index before the load");
    app.add_option("--wave-mb", o.waveMB, "a spam wave written at full speed beside a held snapshot");
    app.add_option("--rate", o.rate, "stores a second");
    app.add_option("--seconds", o.seconds, "seconds of steady stores");
    app.add_option("--after", o.after, "seconds the WAL files are watched after the load");
    app.add_option("--every", o.every, "seconds between two lines of both WAL sizes during the load (0: none)");
    app.add_option("--read-ms", o.readMs, "how long each of the administrator's reads holds its snapshot");
    app.add_option("--read-gap-ms", o.readGapMs, "the pause between two reads (0: one read always open)");
    app.add_option("--dir", o.dir, "scratch directory (default: a new one under /tmp, removed afterwards)");
    CLI11_PARSE(app, argc, argv);
    // The rate is a divisor when the period is computed below, so zero or a negative value must
    // not reach it.
    o.rate = std::max(1.0, o.rate);

    log::InitLogger("error", false, {});
    const bool own = o.dir.empty();
    if (own) {
        // mkdtemp overwrites the X's in place, so it needs a writable string, which afterwards
        // holds the real name.
        std::string tmpl = "/tmp/sv-wal-backup-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return 1;
        o.dir = tmpl;
    }
    auto& cfg = config::Instance();
    // The databases sit one level below the scratch directory and the backup copies beside them,
    // so one removal clears both. These settings have to be in place before Init.
    cfg.Storage.RootDir = o.dir + "/root";
    cfg.Storage.QuarantineIndexName = "quarantine.db";
    cfg.Storage.ActivityMonitorIndexName = "am.db";
    cfg.Storage.MaxConnections = 1;
    if (auto st = db::Init(cfg.Storage); !check(st, "init")) return 1;
    const std::string qdb = db::QuarantineDBPath(cfg.Storage), amdb = db::AMDBPath(cfg.Storage);
    const auto ctx = base::Context::Background();
    std::printf(
        "wal_backup: index %lld MB, wave %lld MB, %.0f stores/s for %.0f s, reads holding %d ms every %d ms; targets: "
        "both WAL "
        "files <= 64 MiB %.0f s after the load, the backup under the stores within 3x its idle time, no store "
        "above 100 ms\n",
        static_cast<long long>(o.indexMB), static_cast<long long>(o.waveMB), o.rate, o.seconds, o.readMs,
        o.readMs + o.readGapMs, o.after);
    std::fflush(stdout);

    auto r =
        db::QuarantineDB().Exec(ctx,
                                "CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, k TEXT, body BLOB); "
                                "CREATE INDEX IF NOT EXISTS bench_rows_k ON bench_rows (k)");
    if (!check(r ? base::Ok() : base::Fail(r.error()), "table")) return 1;
    // A fixed seed gives the same keys on each run. Only the main thread draws from it, in fill
    // and later in store, so it needs no lock.
    std::mt19937 rng(45);
    auto fill = [&](int64_t mb) {
        // Counts 4200 bytes a row, the 4096 of the body and 104 for the rest. 300 MB gives 74898
        // rows, written as 37 transactions of 2000 and a last one of 898; 0 MB writes nothing and
        // succeeds.
        const int64_t rows = mb * 1024 * 1024 / 4200;
        for (int64_t done = 0; done < rows; done += 2000) {
            auto tx = db::QuarantineDB().Begin(ctx);
            if (!tx) return check(base::Fail(tx.error()), "begin");
            for (int64_t i = done; i < std::min(rows, done + 2000); ++i) {
                auto e = tx->Exec(ctx, "INSERT INTO bench_rows (k, body) VALUES (?, randomblob(4096))",
                                  {"key-" + std::to_string(rng() % 1000000)});
                if (!e) return check(base::Fail(e.error()), "row");
            }
            if (!check(tx->Commit(), "commit")) return false;
        }
        return true;
    };
    if (!fill(o.indexMB)) return 1;
    (void)db::QuarantineDB().Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
    // Timed after the checkpoint and before any other thread starts, as the base of the ratio
    // printed later. A failed copy gives -1, and the ratio is then printed as 0.
    const double idle = vacuumInto(qdb, o.dir + "/idle-copy.db");
    std::printf("RESULT wal_backup_idle index_mb=%.0f vacuum_into_s=%.2f\n", mib(fileSize(qdb)), idle);
    std::fflush(stdout);

    // The wave, beside one snapshot held all along.
    {
        auto reader = db::QuarantineDB().Reads().Begin(ctx);
        if (!check(reader ? base::Ok() : base::Fail(reader.error()), "reader")) return 1;
        // A deferred SQLite transaction takes its snapshot at its first read, not at BEGIN, so the
        // count is there for its read and its result is not used.
        int64_t n = 0;
        (void)reader->Get(ctx, "SELECT count(*) FROM bench_rows", {}, n);
        if (!fill(o.waveMB)) return 1;
        // Measured while the reader is still open; leaving this scope ends its snapshot and lets
        // checkpoints move past it.
        std::printf("RESULT wal_backup_wave wal_mib=%.0f am_wal_mib=%.0f\n", mib(fileSize(qdb + "-wal")),
                    mib(fileSize(amdb + "-wal")));
        std::fflush(stdout);
    }

    std::atomic<bool> stop{false};
    // The flag is looked at once per round, so the join can wait for a full hold and pause, about
    // 3 s with the defaults. A failed Begin ends the reads but not the load.
    std::thread reads([&] {
        while (!stop.load()) {
            auto tx = db::QuarantineDB().Reads().Begin(ctx);
            if (!tx) break;
            int64_t n = 0;
            (void)tx->Get(ctx, "SELECT count(*) FROM bench_rows WHERE k < 'key-5'", {}, n);
            // The open transaction pins its snapshot through this sleep. The commit comes before
            // the pause, so that the pause is time in which no administrator's read holds the WAL
            // back.
            std::this_thread::sleep_for(std::chrono::milliseconds(o.readMs));
            (void)tx->Commit();
            std::this_thread::sleep_for(std::chrono::milliseconds(o.readGapMs));
        }
    });
    std::atomic<double> underLoad{0};
    const auto start = Clock::now();
    std::atomic<double> backupAt{0};
    std::thread backup([&] {
        // Starts a third of the way into the load but no later than 30 s: a 60 s load starts it at
        // 20 s, the default 600 s at 30 s.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(o.seconds / 3, 30.0)));
        backupAt = ms(Clock::now() - start) / 1000;
        underLoad = vacuumInto(qdb, o.dir + "/load-copy.db");
    });
    std::vector<double> lat;
    std::vector<std::pair<double, double>> slow;  // (ms, seconds into the load) of the stores above 50 ms
    uintmax_t peakQ = 0, peakAM = 0;
    const auto period = std::chrono::duration<double>(1.0 / o.rate);
    double nextLine = o.every;
    for (int64_t n = 0;; ++n) {
        // Due times count from the start, not from the previous store: at 100 a second, store 250
        // is due at 2.5 s. After a slow store the overdue ones follow without sleeping until the
        // schedule is caught up.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(n));
        // The due time ends the load, not the clock, so the number of stores is fixed by rate and
        // seconds. Stores that cannot keep up make the load run longer.
        if (due - start > std::chrono::duration<double>(o.seconds)) break;
        std::this_thread::sleep_until(due);
        // Latency starts when the store really begins, so time spent waiting behind a slow
        // predecessor is not counted.
        const auto t0 = Clock::now();
        if (!store(rng, n)) return 1;
        lat.push_back(ms(Clock::now() - t0));
        if (lat.back() > 50) slow.emplace_back(lat.back(), ms(t0 - start) / 1000);
        // Sizes are sampled at every 100th store to keep file lookups rare, so the peaks are the
        // largest sampled values.
        if (n % 100 == 0) {
            peakQ = std::max(peakQ, fileSize(qdb + "-wal"));
            peakAM = std::max(peakAM, fileSize(amdb + "-wal"));
        }
        if (o.every > 0 && ms(t0 - start) / 1000 >= nextLine) {
            std::printf("RESULT wal_backup_during s=%.0f wal_mib=%.1f am_wal_mib=%.1f\n", nextLine,
                        mib(fileSize(qdb + "-wal")), mib(fileSize(amdb + "-wal")));
            std::fflush(stdout);
            // Advances by one step rather than to the current time, so lines missed during a stall
            // are made up one per store, labelled with their planned second.
            nextLine += o.every;
        }
    }
    stop = true;
    reads.join();
    // The copy may outlast the load, and its time is only complete after this join. The reads have
    // already ended by then, so the end of such a copy runs without them.
    backup.join();
    std::sort(lat.begin(), lat.end());
    const double p50 = lat.empty() ? 0 : lat[lat.size() / 2];
    // Integer arithmetic picks the rank in the sorted list: of 60001 stores, index 59400.
    const double p99 = lat.empty() ? 0 : lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    const double worst = lat.empty() ? 0 : lat.back();
    std::printf(
        "RESULT wal_backup_load stores=%zu store_p50_ms=%.1f store_p99_ms=%.1f store_max_ms=%.1f "
        "wal_peak_mib=%.0f am_wal_peak_mib=%.0f wal_end_mib=%.0f am_wal_end_mib=%.0f vacuum_into_load_s=%.2f "
        "ratio_to_idle=%.1f target: <= 3x idle\n",
        lat.size(), p50, p99, worst, mib(peakQ), mib(peakAM), mib(fileSize(qdb + "-wal")), mib(fileSize(amdb + "-wal")),
        underLoad.load(), idle > 0 ? underLoad.load() / idle : 0);
    // Pairs compare by latency first, so this puts the slowest stores in front and the loop below
    // prints at most eight. Each keeps its time in the load, which sorting the latencies loses.
    std::sort(slow.begin(), slow.end(), std::greater<>());
    std::printf("wal_backup: backup from %.1f s to %.1f s; stores above 50 ms:", backupAt.load(),
                backupAt.load() + underLoad.load());
    for (size_t i = 0; i < std::min<size_t>(slow.size(), 8); ++i) {
        std::printf(" %.0f ms at %.1f s", slow[i].first, slow[i].second);
    }
    std::printf("\n");
    std::fflush(stdout);

    // The watch starts after both joins, so its zero is the end of the backup when that outlasts
    // the load.
    const auto quiet = Clock::now();
    for (double t = 0; t < o.after;) {
        // The last step is cut to what remains: 12 s in steps of 5 waits 5, 5 and 2, so the final
        // sizes are taken at the requested time.
        const double step = std::min(o.every > 0 ? o.every : 5.0, o.after - t);
        std::this_thread::sleep_for(std::chrono::duration<double>(step));
        t += step;
        std::printf("RESULT wal_backup_after s=%.0f wal_mib=%.1f am_wal_mib=%.1f\n", ms(Clock::now() - quiet) / 1000,
                    mib(fileSize(qdb + "-wal")), mib(fileSize(amdb + "-wal")));
        std::fflush(stdout);
    }
    // Each size is read once, so the printed figure and the verdict rest on the same value. The
    // verdict uses the unrounded size: 64.04 prints as 64.0 but is not met.
    const double q = mib(fileSize(qdb + "-wal")), a = mib(fileSize(amdb + "-wal"));
    std::printf("RESULT wal_backup_end wal_mib=%.1f am_wal_mib=%.1f target: both <= 64 MiB (%s)\n", q, a,
                q <= 64 && a <= 64 ? "met" : "not met");
    // The databases are closed before their files are removed.
    db::Close();
    if (own) fs::remove_all(o.dir);
    return 0;
}
