// The quarantine at scale: held messages over 1,000 accounts (one holding a tenth of them) and daily incoming
// statistics, and what each reading, releasing, deleting, listing and maintenance operation costs on them, with the
// stores' latency while the cleaner and the optimisation run beside them.
//
//   quarantine_scale --messages=100000 [--seed=32] [--reps=30] [--base=2000] [--plain-reps=3] [--dir=/tmp/x]
//                    [--stats-only] [--only=maintenance] [--seeded=/tmp/seed-1m]
//
// --stats-only seeds only the incoming-statistics rows and times the upgrade and the statistics routes.
// --only=maintenance runs the upgrade, the cleaner cycle and the optimisation alone. --seeded keeps the seeded
// storage (before the upgrade) in that directory and, when it is there already, starts from a copy of it: one
// directory for one --messages and --seed.
//
// A base of --base messages is stored by the model's own save; the rest are copies of those rows under fresh
// identifiers with received dates spread over the time to live. The database is built at the last version before
// this build's migrations and then upgraded, as a start after an update would do: that upgrade is timed. Each line
// gives p50 / p99 in milliseconds; "plain" is the same search in its plain statements (a few runs, for comparison).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cleaner/cleaner.h"
#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "models/email.h"
#include "models/email_params.h"
#include "models/incoming_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sv;

struct Options {
    // Also the number of incoming-statistics rows, so --stats-only still scales with --messages.
    int64_t messages = 20000;
    int64_t base = 2000;
    int reps = 30;
    bool statsOnly = false;
    int plainReps = 3;
    unsigned seed = 32;
    std::string dir;
    bool maintenanceOnly = false;
    std::string seeded;
};

// Versions from here on are this build's own: the database is made without them and upgraded.
constexpr int64_t kFirstNewVersion = 30;
// Account 0 is the hot one; numbers 1 to 999 are the small ones.
constexpr int kAccounts = 1000;
// 30 days. Seeding and the cleaner's section share this value: seeded dates stay inside it, so a
// message expires only once the benchmark moves its date back.
constexpr int64_t kTTLHours = 720;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Milliseconds. `max` stays 0 where a caller gives only the first two values, so print it only for
// results that come from figures().
struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

// Takes the samples by value because it sorts them. The percentiles are plain indexes: 30 samples
// give v[15] for p50 and v[29] for p99, which is the slowest run. Up to 100 samples p99 equals the
// maximum; only from 101 on can they differ. No samples give zeros.
Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.p50 = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
    f.max = v.back();
    return f;
}

void line(const std::string& what, const Figures& f, const std::string& note = "") {
    std::printf("%-52s %10.2f %10.2f  %s\n", what.c_str(), f.p50, f.p99, note.c_str());
    // Flushed line by line, so progress shows during a long run even when the output goes to a
    // pipe or a file.
    std::fflush(stdout);
}

// The callback gets the run's index so that it can work on a different message each time, which
// deletes need. There is no warm-up: the first run counts like the others.
Figures timeIt(int reps, const std::function<void(int)>& fn) {
    std::vector<double> v;
    for (int i = 0; i < reps; ++i) {
        const auto t = Clock::now();
        fn(i);
        v.push_back(ms(Clock::now() - t));
    }
    return figures(v);
}

// Ends the whole process on a failure, also when called from the storing thread. The end of main
// is then not reached, so the working directory stays on disk.
void must(const base::Status& st, const char* what) {
    if (!st) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().Text().c_str());
        std::exit(1);
    }
}

void exec(const std::string& sql, const db::Args& args = {}) {
    auto r = db::QuarantineDB().Exec(base::Context::Background(), sql, args);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Text().c_str());
        std::exit(1);
    }
}

int64_t scalar(const std::string& sql, const db::Args& args = {}) {
    int64_t v = 0;
    must(db::QuarantineDB().Get(base::Context::Background(), sql, args, v), sql.c_str());
    return v;
}

std::string account(int i) { return "acct" + std::to_string(i); }

models::Email message(std::mt19937& rng, const std::string& acct, int64_t now) {
    models::Email e;
    e.AccountName = acct;
    e.Direction = rng() % 2 ? "out" : "in";
    e.SizeBytes = 2000 + static_cast<int64_t>(rng() % 60000);
    // The age is below 30 days less two hours (2,584,800 seconds), so even the oldest message has
    // about two hours left and does not expire by itself during a shorter run.
    e.ReceivedDate = now - static_cast<int64_t>(rng() % (kTTLHours * 3600 - 7200));
    // The searches in main rely on this form: numbers from 0 to 99999 without leading zeros, after
    // a fixed word.
    e.Subject = "offer " + std::to_string(rng() % 100000);
    e.Sender = "s" + std::to_string(rng() % 50000) + "@sender" + std::to_string(rng() % 300) + ".test";
    const int n = 1 + static_cast<int>(rng() % 3);
    // One to three draws from 50 addresses of the account's own domain; the same address can come
    // up twice in a message.
    for (int k = 0; k < n; ++k) e.Recipients.push_back("r" + std::to_string(rng() % 50) + "@" + acct + ".test");
    e.Reasons = std::vector<std::string>{"BAYES_SPAM", "MISSING_DATE"};
    return e;
}

std::string pickAccount(std::mt19937& rng) {
    // One account holds a tenth of the messages; the others share the rest.
    if (rng() % 10 == 0) return account(0);
    // Yields 1 to 999, never 0, so the hot account gets nothing beyond its tenth.
    return account(1 + static_cast<int>(rng() % (kAccounts - 1)));
}

// The rows of the base copied under fresh identifiers until the quarantine holds `total` messages.
void copyRows(int64_t total) {
    // An SQL expression that is evaluated for each row and gives a random version 4 UUID in lower
    // case. The `4` is fixed, and substr picks one of 8, 9, a and b at position 1 to 4 for the
    // variant digit.
    const char* uuid =
        "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || "
        "substr('89ab', 1 + (abs(random()) % 4), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))";
    // The identifiers are fixed before any copy exists, so every round copies the saved base and
    // not earlier copies. SQLite keeps temp tables per connection: these statements and the
    // transaction below must share one.
    exec("CREATE TEMP TABLE IF NOT EXISTS base AS SELECT email_id FROM eh");
    const int64_t base = scalar("SELECT COUNT(*) FROM temp.base");
    int64_t have = scalar("SELECT COUNT(*) FROM eh");
    while (have < total) {
        // The last round is cut to what is missing: from a base of 2,000 to a total of 5,000, the
        // rounds add 2,000 and then 1,000.
        const int64_t n = std::min(base, total - have);
        // Each round needs new identifiers for the same old ones, so the map is made again; its
        // index goes with the dropped table.
        exec("DROP TABLE IF EXISTS temp.map");
        exec(
            fmt::format("CREATE TEMP TABLE map AS SELECT email_id AS old, {} AS new FROM temp.base LIMIT {}", uuid, n));
        // All four inserts below find their rows through the old identifier.
        exec("CREATE INDEX temp.map_old ON map (old)");
        // One transaction per round: the four tables get a message's rows together, and there is
        // one commit instead of four.
        auto tx = db::QuarantineDB().Begin(base::Context::Background());
        must(tx ? base::Ok() : base::Fail(tx.error()), "begin");
        const auto ctx = base::Context::Background();
        // The four inserts read the same map, so a copy has one new identifier everywhere. It
        // keeps its original's sender, recipients, account, direction and size; the date is drawn
        // afresh and the subject gets a number from 0 to 999 added, so that copies differ in sort
        // order.
        for (const std::string& sql : {
                 fmt::format("INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, smtp_auth, "
                             "smtp_helo, remote_client_ip, remote_client_hostname, direction) SELECT m.new, "
                             "CAST(strftime('%s', 'now') AS INT) - abs(random()) % {}, eh.subject || ' ' || "
                             "(abs(random()) % 1000), eh.size_bytes, eh.reasons, eh.smtp_auth, eh.smtp_helo, "
                             "eh.remote_client_ip, eh.remote_client_hostname, eh.direction FROM temp.map m JOIN eh ON "
                             "eh.email_id = m.old",
                             kTTLHours * 3600 - 7200),
                 std::string("INSERT INTO es SELECT m.new, es.sender FROM temp.map m JOIN es ON es.email_id = m.old"),
                 std::string(
                     "INSERT INTO er SELECT m.new, er.recipient FROM temp.map m JOIN er ON er.email_id = m.old"),
                 std::string("INSERT INTO ea SELECT m.new, ea.account_name FROM temp.map m JOIN ea ON ea.email_id = "
                             "m.old"),
             }) {
            auto r = tx->Exec(ctx, sql);
            if (!r) {
                std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Text().c_str());
                std::exit(1);
            }
        }
        must(tx->Commit(), "commit");
        have += n;
    }
    // Sets each account's byte totals from the rows now held: direction 1 counts as outgoing, 2 as
    // incoming, and COALESCE turns the missing sum of an account without messages into 0. The trim
    // further down works out its quota from used_bytes_out, so this has to follow the last round.
    exec(
        "UPDATE al SET used_bytes_out = COALESCE((SELECT SUM(eh.size_bytes) FROM ea JOIN eh ON eh.email_id = "
        "ea.email_id WHERE ea.account_name = al.account_name AND eh.direction = 1), 0), used_bytes_in = "
        "COALESCE((SELECT SUM(eh.size_bytes) FROM ea JOIN eh ON eh.email_id = ea.email_id WHERE ea.account_name = "
        "al.account_name AND eh.direction = 2), 0)");
}

// One incoming-statistics row per account and domain of a reading, readings spread over the 30 days kept.
void incomingRows(int64_t total, std::mt19937& rng) {
    // All rows go in one transaction; a commit for each of them would dominate the seeding time.
    auto tx = db::QuarantineDB().Begin(base::Context::Background());
    must(tx ? base::Ok() : base::Fail(tx.error()), "begin");
    const auto ctx = base::Context::Background();
    for (int64_t i = 0; i < total; ++i) {
        // The last argument is an SQLite date modifier such as "-86400 seconds", which puts the
        // row one day back. With 1,000 accounts and three domains, 100,000 rows come to about 33
        // for each pair.
        auto r = tx->Exec(ctx,
                          "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) "
                          "VALUES (?, ?, ?, ?, datetime('now', ?))",
                          {account(static_cast<int>(rng() % kAccounts)), "d" + std::to_string(rng() % 3) + ".test",
                           static_cast<int64_t>(rng() % 20), static_cast<int64_t>(rng() % 200),
                           "-" + std::to_string(rng() % (30 * 86400)) + " seconds"});
        if (!r) {
            std::fprintf(stderr, "incoming: %s\n", r.error().Text().c_str());
            std::exit(1);
        }
    }
    must(tx->Commit(), "commit");
}

// Stores on their own thread while `work` runs: their latencies.
std::vector<double> storesDuring(const std::function<void()>& work, unsigned seed) {
    std::atomic<bool> done{false};
    // Written only by the storing thread and read only after the join, so it needs no lock.
    std::vector<double> lat;
    std::thread t([&] {
        // A generator of its own, because std::mt19937 must not be used from two threads at once.
        std::mt19937 rng(seed);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        while (!done.load()) {
            auto e = message(rng, pickAccount(rng), now);
            // The clock starts after the message is made, so only the save is measured, including
            // any wait for the database.
            const auto s = Clock::now();
            must(e.Save(), "store");
            lat.push_back(ms(Clock::now() - s));
            // Each store starts only after the one before it has ended. A long block therefore
            // shows as one long sample and not as many, which is why callers print the longest
            // beside p99.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Stores are already under way when the work begins and go on a little after it; the samples
    // from these margins are part of the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Has to be set before the join, since the thread leaves its loop only on this flag.
    done = true;
    t.join();
    return lat;
}

// Returns up to `n` different identifiers in random order, fewer when fewer messages are held, so
// callers that index the result should take their run count from its size.
std::vector<std::string> someIds(int64_t n, const std::string& acct = "") {
    std::vector<std::string> out;
    const std::string sql = acct.empty() ? "SELECT email_id FROM eh ORDER BY random() LIMIT ?"
                                         : "SELECT email_id FROM ea WHERE account_name = ? ORDER BY random() LIMIT ?";
    db::Args args;
    // The arguments follow the placeholders: the account, when there is one, comes before the
    // limit.
    if (!acct.empty()) args.emplace_back(acct);
    args.emplace_back(n);
    must(db::QuarantineDB().ForEach(base::Context::Background(), sql, args,
                                    [&](const db::Row& r) {
                                        out.push_back(r.Text(0));
                                        return base::Ok();
                                    }),
         "ids");
    return out;
}

}  // namespace

// Runs in a fixed order: seed or copy the storage, upgrade it, time the searches, then the
// releases and deletes, then the cleaner and the optimisation. Later steps change the data that
// earlier ones measure, so moving a step changes the results.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the text after the prefix, or null when the argument does not start with it:
        // "--reps=10" gives "10" for "--reps=". The pointer leads into `a`, so it is good only
        // within this pass of the loop. An argument that matches nothing is ignored.
        auto val = [&](const char* key) -> const char* {
            const size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        if (auto v = val("--messages=")) o.messages = std::atoll(v);
        if (auto v = val("--base=")) o.base = std::atoll(v);
        if (auto v = val("--reps=")) o.reps = std::atoi(v);
        if (auto v = val("--plain-reps=")) o.plainReps = std::atoi(v);
        if (auto v = val("--seed=")) o.seed = static_cast<unsigned>(std::atoll(v));
        if (auto v = val("--dir=")) o.dir = v;
        if (a == "--stats-only") o.statsOnly = true;
        if (auto v = val("--seeded=")) o.seeded = v;
        if (auto v = val("--only=")) {
            if (std::strcmp(v, "maintenance") != 0) {
                std::fprintf(stderr, "--only takes maintenance\n");
                return 2;
            }
            o.maintenanceOnly = true;
        }
    }
    // The base never exceeds the total. With --stats-only it is 0, so no message is stored.
    o.base = o.statsOnly ? 0 : std::min(o.base, o.messages);
    const std::string root = o.dir.empty()
                                 ? std::filesystem::temp_directory_path() / ("sv-qscale-" + std::to_string(::getpid()))
                                 : std::filesystem::path(o.dir);
    // Whatever the directory holds is deleted, also when it was given with --dir, so it must be
    // one kept for this benchmark. A --seeded directory has to lie outside it.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    log::InitLogger("info", false, {root + "/service.log"});

    auto& cfg = config::Instance();
    cfg.Storage.RootDir = root + "/storage";
    cfg.Storage.QuarantineIndexName = "quarantine.db";
    cfg.Storage.ActivityMonitorIndexName = "am.db";
    cfg.Cleaner.RootDir = cfg.Storage.RootDir;
    std::filesystem::create_directories(cfg.Storage.RootDir);

    namespace fs = std::filesystem;
    const auto t0 = Clock::now();
    if (!o.seeded.empty() && fs::exists(o.seeded)) {
        // The empty directory made above is removed first, and the run works on the copy, so the
        // seeded directory stays as it was before the upgrade. The heading printed below takes its
        // counts from the options, not from the copied database.
        fs::remove_all(cfg.Storage.RootDir);
        fs::copy(o.seeded, cfg.Storage.RootDir, fs::copy_options::recursive);
    } else {
        // The database as the last build left it.
        db::MigrationSet before = db::EmbeddedMigrations("quarantine");
        // Leaves the migrations up to 29, so the Init with the full set further down has the later
        // ones to apply.
        std::erase_if(before.files, [](const db::Migration& m) { return m.version >= kFirstNewVersion; });
        must(db::Init(cfg.Storage, db::EmbeddedMigrations("am"), before), "init before");
        // As the last build made it: without auto-vacuum, so that the upgrade converts it.
        for (db::DB* d : {&db::QuarantineDB(), &db::AMDB()}) {
            // The order matters: on a database that already has tables, SQLite applies a change
            // from or to auto_vacuum NONE only when VACUUM rebuilds the file.
            for (const char* sql : {"PRAGMA auto_vacuum = NONE", "VACUUM"}) {
                auto r = d->Exec(base::Context::Background(), sql);
                must(r ? base::Ok() : base::Fail(r.error()), sql);
            }
        }

        std::mt19937 rng(o.seed);
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        // A base of 2,000 gives the hot account 200 messages. Copies keep their account, so the
        // tenth holds at any size: about 10,000 of 100,000.
        for (int64_t i = 0; i < o.base; ++i) {
            // Every tenth message is the hot account's; the others go round the rest.
            auto e = message(rng, i % 10 == 0 ? account(0) : account(1 + static_cast<int>(i % (kAccounts - 1))), now);
            must(e.Save(), "base store");
        }
        if (!o.statsOnly) copyRows(o.messages);
        incomingRows(o.messages, rng);
        // Closed before the directory is copied, so that no open database is writing to the files;
        // the Init below then opens them as a fresh start.
        db::Close();
        if (!o.seeded.empty()) fs::copy(cfg.Storage.RootDir, o.seeded, fs::copy_options::recursive);
    }
    std::printf("# %lld held messages, %lld incoming-statistics rows, seed %u, built in %.1f s\n",
                static_cast<long long>(o.statsOnly ? 0 : o.messages), static_cast<long long>(o.messages), o.seed,
                ms(Clock::now() - t0) / 1000);
    std::printf("%-52s %10s %10s\n", "operation", "p50 ms", "p99 ms");

    const auto up = Clock::now();
    must(db::Init(cfg.Storage), "upgrade");
    const double upgrade = ms(Clock::now() - up);
    // The upgrade happens once per run, so the single measurement fills all columns.
    line("upgrade at start (migrations 30+, vacuum mode)", Figures{upgrade, upgrade, upgrade});

    const std::string hot = account(0);
    // Kept as a function because it is called from two places: alone for --stats-only, and after
    // the searches and deletes otherwise.
    const auto statistics = [&] {
        line("server incoming statistics, 7 days", timeIt(o.reps, [&](int) {
                 must(models::GetDailyStats(7, false, false, std::nullopt) ? base::Ok() : base::Fail(base::Error("x")),
                      "stats");
             }));
        line("server incoming statistics, 7 days, with accounts", timeIt(o.reps, [&](int) {
                 must(models::GetDailyStats(7, false, true, std::nullopt) ? base::Ok() : base::Fail(base::Error("x")),
                      "stats");
             }));
        line("account incoming statistics, 7 days, with domains", timeIt(o.reps, [&](int) {
                 must(models::GetDailyStats(7, true, false, hot) ? base::Ok() : base::Fail(base::Error("x")), "stats");
             }));
    };
    if (o.statsOnly) {
        statistics();
        return 0;
    }

    // The parameters are taken by value, so every run starts from the caller's unchanged search.
    const auto select = [](models::EmailParams p) {
        auto r = p.Select();
        must(r ? base::Ok() : base::Fail(r.error()), "select");
        return r->Items.size();
    };
    const auto plain = [](models::EmailParams p) {
        auto r = p.SelectPlain();
        must(r ? base::Ok() : base::Fail(r.error()), "select plain");
        return r->Items.size();
    };
    // Runs the same search both ways. Of the plain form only the median goes into the note; with
    // the default of three runs that is the middle one.
    const auto both = [&](const std::string& what, const models::EmailParams& p) {
        const auto f = timeIt(o.reps, [&](int) { select(p); });
        const auto g = timeIt(o.plainReps, [&](int) { plain(p); });
        line(what, f, fmt::format("plain {:.2f}", g.p50));
    };

    if (!o.maintenanceOnly) {
        both("hot account, default page", {.AccountName = hot, .AnyDirection = true});
        // Each key gives three lines: both directions from the start, then a page far down the
        // list.
        for (const std::string key : {"received_date", "email_id", "subject", "sender", "recipient", "account_name"}) {
            for (const char dir : {'-', '+'}) {
                both(fmt::format("hot account, {}{}", key, dir),
                     {.AccountName = hot, .OrderBy = key + dir, .AnyDirection = true});
            }
            // The offset only costs its full depth when the account holds more than 1,800
            // messages. The default 20,000 messages give the hot account about 2,000.
            both(fmt::format("hot account, {}- offset 1800", key),
                 {.AccountName = hot, .Offset = 1800, .OrderBy = key + "-", .AnyDirection = true});
        }
        both("hot account, outgoing, newest first",
             {.AccountName = hot, .OrderBy = "received_date-", .Direction = "out"});
        // With a base of 2,000, account 7 gets 2 base messages (numbers 6 and 1005), so about 100
        // of 100,000.
        both("small account, newest first",
             {.AccountName = account(7), .OrderBy = "received_date-", .AnyDirection = true});
        both("root, default page (all accounts)", {.AnyDirection = true});
        both("root, newest first", {.OrderBy = "received_date-", .AnyDirection = true});
        // Matches 12, 120 to 129, 1200 to 1299 and 12000 to 12999: 1,111 of 100,000 numbers, or
        // about 1%.
        both("hot account, subject substring (linear)",
             {.AccountName = hot, .Subject = "offer 12", .AnyDirection = true});
        // About one message in nine or ten matches these: the page and its count read the matches once.
        both("root, subject substring, one in nine", {.Subject = "offer 1", .AnyDirection = true});
        // The sender's number ends in 4 for one in ten. For the subject, 1, 10 to 19, 100 to 199
        // and so on make 11,111 of 100,000 numbers, or one in nine.
        both("root, sender substring, one in ten", {.Sender = "4@sender", .AnyDirection = true});
        both("hot account, subject substring, one in nine",
             {.AccountName = hot, .Subject = "offer 1", .AnyDirection = true});
        both("hot account, sender substring, one in ten",
             {.AccountName = hot, .Sender = "4@sender", .AnyDirection = true});

        // Reads, releases and deletes last: the deletes take messages of the hot account.
        {
            // Each run reads another message. The plain runs index the same list from its start,
            // so --plain-reps must not exceed the number of identifiers drawn.
            const auto ids = someIds(o.reps);
            line("read one (root)",
                 timeIt(static_cast<int>(ids.size()),
                        [&](int i) {
                            select({.IDs = {ids[static_cast<size_t>(i)]}, .AnyDirection = true, .WithoutCount = true});
                        }),
                 fmt::format("plain {:.2f}", timeIt(o.plainReps, [&](int i) {
                                                 plain({.IDs = {ids[static_cast<size_t>(i)]}, .AnyDirection = true});
                                             }).p50));
            // A release's own database work: the selection of the message, then its delete.
            const auto rel = someIds(o.reps, hot);
            line("release one (selection + delete, account)", timeIt(static_cast<int>(rel.size()), [&](int i) {
                     models::EmailParams p{
                         .IDs = {rel[static_cast<size_t>(i)]}, .AccountName = hot, .WithoutCount = true};
                     auto r = p.Select();
                     must(r ? base::Ok() : base::Fail(r.error()), "release select");
                     // The selection names one identifier, and each message it returns is deleted
                     // within the same timed run.
                     for (auto& e : r->Items) must(e.Delete(), "release delete");
                 }));
        }
        for (const bool own : {false, true}) {
            for (const int n : {1, 100}) {
                // A run of 100 uses up 100 messages, hence only three. With the default 30 reps
                // the four cases delete 660 messages of the hot account, after the 30 of the
                // releases.
                const int reps = n == 1 ? o.reps : 3;
                // Drawn afresh for each case, so none of the identifiers belongs to a message that
                // an earlier case has deleted.
                const auto ids = someIds(static_cast<int64_t>(reps) * n, hot);
                line(fmt::format("delete {} ({})", n, own ? "the account's user" : "root"),
                     timeIt(static_cast<int>(ids.size()) / n, [&](int k) {
                         // The messages are deleted by separate calls and timed as one run. Run
                         // `k` takes its own slice: with n = 100, run 2 uses the identifiers 200
                         // to 299.
                         for (int j = 0; j < n; ++j) {
                             models::Email e;
                             e.ID = ids[static_cast<size_t>(k * n + j)];
                             if (own) e.AccountName = hot;
                             must(e.Delete(), "delete");
                         }
                     }));
            }
        }

        statistics();
    }

    // One cleaner cycle's mail work: 1% of the messages past their time to live, and the hot account 500 average
    // messages over its quota.
    config::CleanerConfig section;
    section.RootDir = cfg.Storage.RootDir;
    section.Factor = 1.0;
    section.Interval = std::chrono::minutes(10);
    section.TTLHours = kTTLHours;
    section.BatchSize = 50;
    // Each deletion batch and each trim selection timed: where the cycle holds the connection.
    std::vector<double> batches, selections;
    cleaner::CleanerDeps deps;
    // Passes the batch on to the model's delete and records how long it took; the status goes back
    // unchanged, so the cleaner still sees a failure.
    deps.deleteEmails = [&](const models::Emails& e) {
        const auto t = Clock::now();
        auto st = e.Delete();
        batches.push_back(ms(Clock::now() - t));
        return st;
    };
    deps.selectEmails = [&](models::EmailParams p) {
        const auto t = Clock::now();
        auto r = p.Select();
        selections.push_back(ms(Clock::now() - t));
        return r;
    };
    auto cl = cleaner::NewCleaner(section, deps);
    // Counted before the cycle; the 1% to expire here and the third to delete further down are
    // both shares of this number.
    const int64_t held = scalar("SELECT COUNT(*) FROM eh");
    // Moving a date back by the whole time to live makes any message old enough, however recent it
    // was. With 20,000 held, 200 are moved.
    exec(
        "UPDATE eh SET received_date = received_date - ? WHERE rowid IN (SELECT rowid FROM eh ORDER BY random() "
        "LIMIT ?)",
        {kTTLHours * 3600, held / 100});
    double expiry = 0, trim = 0, expiryBatchSum = 0;
    Figures expiryBatches;
    auto lat = storesDuring(
        [&] {
            auto t = Clock::now();
            must(cl.cleanOldQuarantineEntries(), "expiry");
            expiry = ms(Clock::now() - t);
            // Summed up and then cleared, because the trim below fills the same vector and its
            // batches are reported apart.
            expiryBatches = figures(batches);
            expiryBatchSum = std::accumulate(batches.begin(), batches.end(), 0.0);
            batches.clear();
            // Read after the expiry, which has lowered what the account holds; a quota set from
            // earlier numbers would ask for a different trim.
            const int64_t used = scalar("SELECT used_bytes_out FROM al WHERE account_name = ?", {hot});
            const int64_t n = scalar("SELECT n FROM email_counts WHERE account_name = ? AND direction = 1", {hot});
            // Sets the limit below the present use by 500 times the average size. With 1,000
            // messages and 32,000,000 bytes the average is 32,000, so the limit becomes
            // 16,000,000. The lower bound of 1 avoids a division by zero when nothing is left.
            exec("UPDATE al SET limit_bytes = ? WHERE account_name = ?",
                 {used - 500 * (used / std::max<int64_t>(n, 1)), hot});
            t = Clock::now();
            must(cl.clean(models::EmailDirection::Out), "trim");
            trim = ms(Clock::now() - t);
        },
        o.seed + 1);
    const auto stores = figures(lat);
    const auto trimBatches = figures(batches);
    const auto trimSelections = figures(selections);
    // The note is the cycle's time less the sum of its delete batches, which is what the expiry
    // spent on everything else.
    line("cleaner cycle: expiry of 1% (ms)", Figures{expiry, expiry},
         fmt::format("outside the batches {:.2f}", expiry - expiryBatchSum));
    line("cleaner cycle: expiry batch", expiryBatches, fmt::format("longest {:.2f}", expiryBatches.max));
    line("cleaner cycle: 500-message trim (ms)", Figures{trim, trim});
    line("cleaner cycle: trim batch", trimBatches, fmt::format("longest {:.2f}", trimBatches.max));
    line("cleaner cycle: trim selection", trimSelections,
         fmt::format("longest {:.2f}, {} selections", trimSelections.max, selections.size()));
    line("stores during the cycle", stores, fmt::format("longest {:.2f}, {} stores", stores.max, lat.size()));

    // The optimisation after a third of the quarantine went: its free pages go back while stores go on.
    exec("CREATE TEMP TABLE gone AS SELECT email_id FROM eh ORDER BY random() LIMIT ?", {held / 3});
    for (const char* t : {"eh", "es", "er", "ea"}) {
        exec(fmt::format("DELETE FROM {} WHERE email_id IN (SELECT email_id FROM temp.gone)", t));
    }
    // Those deletions' WAL copied first: a store's commit past the WAL's bound would otherwise copy it, whatever the
    // optimisation does.
    (void)db::QuarantineDB().CatchUpWAL(base::Context::Background(), 1);
    // Pages in the file that hold nothing, mostly from the deletes above; together with the page
    // count they show how much there is to give back.
    const int64_t freeBefore = scalar("PRAGMA freelist_count");
    const int64_t pages = scalar("PRAGMA page_count");
    double opt = 0;
    lat = storesDuring(
        [&] {
            const auto t = Clock::now();
            // Runs on the main thread while the other thread stores, so both compete for the
            // database as they would in service.
            must(cl.optimizeDB(base::Context::Background()), "optimize");
            opt = ms(Clock::now() - t);
        },
        o.seed + 2);
    const auto during = figures(lat);
    // The count after is read when this line is printed. The stores may have used some free pages
    // too, so the drop is not the optimisation's work alone.
    line("optimisation (ms)", Figures{opt, opt},
         fmt::format("free pages {} of {} before, {} after", freeBefore, pages, scalar("PRAGMA freelist_count")));
    line("stores during the optimisation", during, fmt::format("longest wait {:.2f}", during.max));
    // Closed before the directory goes, so no database file is open when it is deleted. A
    // directory given with --dir is kept for inspection.
    db::Close();
    if (o.dir.empty()) std::filesystem::remove_all(root);
    return 0;
}
