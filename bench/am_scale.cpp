// The activity monitor at scale, in-process on a scratch storage root: `accounts` accounts, `domains` domains and
// N sender addresses (one run per N of --senders), each object with 29 days of daily rows and a raw row of the last
// minutes, and the raw rows of a busy host: two verdicts per sender address in the last 90 minutes, each a row of
// the address, its domain and its account. For each N: GET /so/stats's view (the default page, a sender filter
// whose answer is one address, offset 900, rate_limited_only, messages-, one account by name, messages+,
// quarantined-, quarantined+) p50/p99; the verdict (Analyze through the plug-ins) p50/p99 alone and while one
// administrator's view loops; then the hourly fold of --fold-rows raw rows: its duration and the longest verdict
// during it. Figures beside the targets, never asserted.
//
//   am_scale --senders 1000,10000,100000 --fold-rows 1000000
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "activitymonitor/aggregated_view.h"
#include "activitymonitor/http_api.h"
#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/init.h"

namespace {

using namespace sv;
namespace zm = activitymonitor::zavozedi::models;
using Clock = std::chrono::steady_clock;

// The defaults of the command line. An empty dir asks main for a temporary directory of its own.
struct Options {
    std::vector<int64_t> senders{1000, 10000, 100000};
    int64_t accounts = 1000;
    int64_t domains = 2000;
    int64_t foldRows = 1000000;
    int iterations = 30;
    double verdictSeconds = 5;
    std::string dir;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// All zeros with n = 0 stands for a phase without samples, which is also what a failed phase
// reports.
struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    size_t n = 0;
};
// Takes the samples by value because it sorts them. The caller's order is kept.
Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        // The index is q * n rounded down and held at the last element. With the default 30
        // samples p50 is element 15 and p99 is element 29, which is the maximum.
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = v.back();
    s.n = v.size();
    return s;
}

// Passes the outcome through and prints only failures, so callers can chain it in conditions.
bool check(const base::Status& st, const char* what) {
    if (!st) std::fprintf(stderr, "am_scale: %s: %s\n", what, st.error().Text().c_str());
    return static_cast<bool>(st);
}

// The objects and their history, written in one transaction per table.
bool populate(const Options& o, int64_t senders) {
    const auto ctx = base::Context::Background();
    const int64_t now = std::time(nullptr);
    // Every insert below goes through this transaction, and nothing is committed before the last
    // statement. Committing row by row would make the seeding far slower.
    auto tx = db::AMDB().Begin(ctx);
    if (!check(tx ? base::Ok() : base::Fail(tx.error()), "begin")) return false;
    // Drops the result of a successful statement and keeps only its status, the form that SV_TRY
    // and check take.
    auto exec = [&](std::string_view sql, const db::Args& args) {
        auto r = tx->Exec(ctx, sql, args);
        return r ? base::Ok() : base::Fail(r.error());
    };
    // kind is the object table's name and the prefix of its daily table: so_domains writes to
    // so_domains_stat_daily. It is joined into the text because SQL cannot bind a table name.
    auto history = [&](const std::string& kind, const std::string& id) -> base::Status {
        // Steps of 86400 s from yesterday back to 29 days ago give 29 different UTC dates. Today
        // gets no daily row.
        for (int d = 1; d <= 29; ++d) {
            SV_TRY(exec("INSERT INTO " + kind +
                            "_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
                            "ham_count_by_recipients, spam_count_by_recipients) "
                            "VALUES (?, date(?, 'unixepoch'), 3, 1, 9, 2)",
                        {id, now - d * 86400}));
        }
        return exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, 1, 0)",
                    {id, now - 120});
    };
    char buf[64];
    for (int64_t a = 0; a < o.accounts; ++a) {
        // Ids are built from the number alone, so the later loops make the same text again instead
        // of looking it up. Account 7 is acc-000007.
        std::snprintf(buf, sizeof buf, "acc-%06lld", static_cast<long long>(a));
        if (!check(exec("INSERT INTO so_accounts (id, account_name) VALUES (?, ?)",
                        {std::string(buf), "account" + std::to_string(a)}),
                   "account") ||
            !check(history("so_accounts", buf), "history")) {
            return false;
        }
    }
    for (int64_t d = 0; d < o.domains; ++d) {
        std::snprintf(buf, sizeof buf, "dom-%06lld", static_cast<long long>(d));
        char accBuf[64];
        // Domains go round the accounts. With 2000 domains and 1000 accounts, domains 7 and 1007
        // both belong to acc-000007.
        std::snprintf(accBuf, sizeof accBuf, "acc-%06lld", static_cast<long long>(d % o.accounts));
        if (!check(exec("INSERT INTO so_domains (id, account_id, domain_name) VALUES (?, ?, ?)",
                        {std::string(buf), std::string(accBuf), "domain" + std::to_string(d) + ".test"}),
                   "domain") ||
            !check(history("so_domains", buf), "history")) {
            return false;
        }
    }
    // Every sender address with rows in the window, spread over its last 90 minutes.
    std::mt19937 rng(45);
    // Sender s belongs to domain s % domains and through it to an account: with the defaults,
    // sender 2500 falls under domain 500 and account 500. The later loop that writes the address
    // rows must use the same mapping, or the raw rows would count for other parents.
    for (int64_t s = 0; s < senders; ++s) {
        const int64_t d = s % o.domains;
        char ids[3][64];
        std::snprintf(ids[0], sizeof ids[0], "se-%07lld", static_cast<long long>(s));
        std::snprintf(ids[1], sizeof ids[1], "dom-%06lld", static_cast<long long>(d));
        std::snprintf(ids[2], sizeof ids[2], "acc-%06lld", static_cast<long long>(d % o.accounts));
        for (int v = 0; v < 2; ++v) {
            // The remainder is 0 to 5399, so the row is 1 to 5400 s old. The generator's seed is
            // fixed, so the ages repeat from run to run while the timestamps follow the clock.
            const int64_t ts = now - 1 - static_cast<int64_t>(rng() % 5400);
            // About one verdict in four is spam. Each carries 2 messages on one side and 0 on the
            // other.
            const bool spam = rng() % 4 == 0;
            // One verdict is written three times with the same time and counts, for the address,
            // the domain and the account. The parents' sums therefore agree with those of their
            // addresses.
            for (const char* id : ids) {
                if (!check(exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)",
                                {std::string(id), ts, spam ? 0 : 2, spam ? 2 : 0}),
                           "raw row")) {
                    return false;
                }
            }
        }
    }
    for (int64_t s = 0; s < senders; ++s) {
        const int64_t d = s % o.domains;
        char se[64], dom[64], acc[64];
        std::snprintf(se, sizeof se, "se-%07lld", static_cast<long long>(s));
        std::snprintf(dom, sizeof dom, "dom-%06lld", static_cast<long long>(d));
        std::snprintf(acc, sizeof acc, "acc-%06lld", static_cast<long long>(d % o.accounts));
        if (!check(exec("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES (?, ?, ?, ?)",
                        {std::string(se), std::string(acc), std::string(dom),
                         "user" + std::to_string(s) + "@domain" + std::to_string(d) + ".test"}),
                   "sender") ||
            !check(history("so_sender_emails", se), "history")) {
            return false;
        }
    }
    return check(tx->Commit(), "commit");
}

// One view with the administrator's 15 s deadline; false when it failed.
bool view(activitymonitor::AggregatedView v, size_t* accounts = nullptr, size_t* objects = nullptr) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    // v is this function's own copy, so a caller can pass the same view again for the next round.
    auto r = v.Select(ctx);
    // Called before the result is looked at, so the failing path releases the deadline too.
    cancel();
    if (!r) {
        std::fprintf(stderr, "am_scale: view: %s\n", r.error().Text().c_str());
        return false;
    }
    // Both outputs are optional. The looping administrator passes neither and so skips the
    // counting.
    if (accounts) *accounts = r->size();
    if (objects) {
        *objects = 0;
        // An account with two domains of three addresses each counts 1 + 2 * (1 + 3) = 9, plus its
        // scripts. Absent lists count as empty.
        for (const auto& a : *r) {
            *objects += 1;
            for (const auto& d : a.Domains.value_or(std::vector<activitymonitor::DomainSO>{})) {
                *objects += 1 + d.SenderEmails.value_or(std::vector<activitymonitor::SenderEmailSO>{}).size();
            }
            *objects += a.Scripts.value_or(std::vector<activitymonitor::ScriptSO>{}).size();
        }
    }
    return true;
}

Stats timeView(const Options& o, const activitymonitor::AggregatedView& v, size_t* accounts, size_t* objects) {
    std::vector<double> t;
    for (int i = 0; i < o.iterations; ++i) {
        const auto t0 = Clock::now();
        // One failed view gives up the whole case and leaves its figures at zero. The two sizes
        // otherwise come from the last round.
        if (!view(v, accounts, objects)) return {};
        t.push_back(ms(Clock::now() - t0));
    }
    return stats(t);
}

// Verdicts one after another (one MTA connection) for `seconds`, each timed.
std::vector<double> verdicts(activitymonitor::HTTPAPI& api, double seconds, const std::atomic<bool>* until = nullptr) {
    const auto ctx = base::Context::Background();
    std::vector<double> t;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (uint64_t i = 0;; ++i) {
        // With a flag the loop runs until it is set and ignores seconds. Without one it stops at
        // the first check past the end.
        if (until ? until->load() : Clock::now() >= end) break;
        zm::ZavozediReq r;
        // Fifty senders over ten accounts. Because 10 divides 50, a sender keeps its account: i =
        // 57 gives sender7 of vacct7 and i = 23 gives sender23 of vacct3.
        const std::string account = "vacct" + std::to_string(i % 10);
        const std::string domain = account + ".test";
        r.Accounts = {{account, {{domain, "sender" + std::to_string(i % 50) + "@" + domain}}}};
        r.AuthName = "sender" + std::to_string(i % 50) + "@" + domain;
        r.RcptCount = 3;
        // The clock starts after the request is built and stops before the pause, so only Analyze
        // is measured.
        const auto t0 = Clock::now();
        if (auto v = api.Analyze(ctx, r); !v) {
            std::fprintf(stderr, "am_scale: verdict: %s\n", v.error().Text().c_str());
            // Returns no samples at all, so a phase with a failed verdict shows zeros instead of
            // figures from a part of it.
            return {};
        }
        t.push_back(ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return t;
}

// Opens the database under root for the whole process. The settings must be in place before
// db::Init receives them, and a failure ends the program.
void openStorage(const std::string& root) {
    auto& cfg = config::Instance();
    cfg.Storage.RootDir = root;
    cfg.Storage.QuarantineIndexName = "quarantine.db";
    cfg.Storage.ActivityMonitorIndexName = "am.db";
    cfg.Storage.MaxConnections = 1;
    if (auto st = db::Init(cfg.Storage); !st) {
        std::fprintf(stderr, "am_scale: %s\n", st.error().Text().c_str());
        std::exit(1);
    }
    // Each N starts on another database, so identifiers remembered from the one before must not
    // carry over.
    models::am::ResetStateForTesting();
}

// The order matters: fresh storage, seeding, warm-up, views, verdicts alone, then verdicts beside
// the looping view. The database stays open afterwards because runFold works on that of the last
// N.
bool runScale(const Options& o, int64_t senders) {
    const std::string root = o.dir + "/n" + std::to_string(senders);
    // A directory given with --dir may hold an earlier run. The seeded ids are the same each time,
    // so they need an empty database.
    std::filesystem::remove_all(root);
    openStorage(root);
    const auto p0 = Clock::now();
    if (!populate(o, senders)) return false;
    std::printf("am_scale: N=%lld senders populated in %.1f s\n", static_cast<long long>(senders),
                ms(Clock::now() - p0) / 1000);
    std::fflush(stdout);

    auto api = activitymonitor::HewHTTPAPI();
    if (!api) {
        std::fprintf(stderr, "am_scale: %s\n", api.error().Text().c_str());
        return false;
    }
    (void)verdicts(**api, 0.5);  // the verdicts' objects exist before the clock starts

    // The cases of the view; the first N's p50 of each is the base of its ratio.
    struct Case {
        const char* name;
        activitymonitor::AggregatedView v;
        Stats s;
        size_t accounts = 0;
        size_t objects = 0;  // accounts, domains, addresses and scripts of the answer
        bool one = false;    // a filter whose answer is one object (an address and what leads to it)
    };
    // A case keeps its index for every N, since base is matched by position. Case 0 is also the
    // view that loops beside the verdicts.
    std::vector<Case> cases(9);
    cases[0].name = "default";
    cases[1].name = "sender_one";  // an address of account0, the first account of the default page: one object
    cases[1].one = true;
    // Rounds half of N down to a multiple of the domain count, so the address lies in domain0.
    // With 2000 domains, N = 10000 gives 5000 / 2000 * 2000 = 4000 and the filter user4000@, while
    // N = 1000 gives user0@. The @ closes the number, so user40000 does not match.
    cases[1].v.SenderEmailFilter = "user" + std::to_string(senders / 2 / o.domains * o.domains) + "@";
    cases[2].name = "offset900";
    cases[2].v.PageOffset = 900;
    cases[3].name = "rate_limited_only";
    cases[3].v.RateLimitedOnly = true;
    cases[4].name = "messages_desc";
    cases[4].v.OrderByKey = "messages-";
    cases[5].name = "account_one";
    cases[5].v.AccountFilter = "account77";
    cases[6].name = "messages_asc";
    cases[6].v.OrderByKey = "messages+";
    cases[7].name = "quarantined_desc";
    cases[7].v.OrderByKey = "quarantined-";
    cases[8].name = "quarantined_asc";
    cases[8].v.OrderByKey = "quarantined+";
    // The views are timed before the long verdict phases add their own rows to the database.
    for (auto& c : cases) c.s = timeView(o, c.v, &c.accounts, &c.objects);
    // Lives across calls and is filled by the first N that gets this far. Every later N is
    // compared with it.
    static std::vector<double> base;
    if (base.empty()) {
        for (const auto& c : cases) base.push_back(c.s.p50);
    }
    std::string result = "RESULT am_scale_view senders=" + std::to_string(senders);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // A case that failed for the first N has a base of 0, and its ratio is then printed as 0.
        const double ratio = base[i] > 0 ? c.s.p50 / base[i] : 0;
        std::printf(
            "am_scale: N=%lld %-17s p50 %7.1f ms, p99 %7.1f ms, %zu accounts, %zu objects, %.1fx the first N; "
            "target: p50 <= %d ms%s, <= 3x the first N for an answer of the same size\n",
            static_cast<long long>(senders), c.name, c.s.p50, c.s.p99, c.accounts, c.objects, ratio, c.one ? 20 : 50,
            c.one ? " (one object)" : "");
        // The numbered placeholders use the case's name three times, so each figure has a key of
        // its own on the RESULT line.
        result += fmt::format(" {0}_p50={1:.2f} {0}_p99={2:.2f} {0}_objects={3}", c.name, c.s.p50, c.s.p99, c.objects);
    }
    std::printf("%s\n", result.c_str());
    // A reference into cases, which the thread below reads. It stays valid because the thread is
    // joined before cases goes away.
    const auto& def = cases[0].v;

    // Measured before the thread starts, as the figure the busy phase is held against.
    const Stats alone = stats(verdicts(**api, o.verdictSeconds));
    std::atomic<bool> stop{false};
    std::atomic<int> views{0};
    std::thread looper([&] {
        while (!stop.load()) {
            // A failed view ends the loop early, and the rest of the phase then runs without that
            // load. The printed number of views shows how much there was.
            if (!view(def)) break;
            ++views;
        }
    });
    const Stats busy = stats(verdicts(**api, o.verdictSeconds));
    // Stopping and joining come before the count is printed and before the locals go away.
    // Destroying a thread that is still joinable would end the program.
    stop = true;
    looper.join();

    std::printf(
        "RESULT am_scale_verdict senders=%lld alone_p50=%.2f alone_p99=%.2f looping_p50=%.2f "
        "looping_p99=%.2f looping_max=%.2f verdicts=%zu views=%d\n",
        static_cast<long long>(senders), alone.p50, alone.p99, busy.p50, busy.p99, busy.max, busy.n, views.load());
    std::fflush(stdout);
    return true;
}

// Raw rows of the hour before the previous one, spread over the sender addresses of the last run.
bool runFold(const Options& o, int64_t senders) {
    const auto ctx = base::Context::Background();
    const int64_t now = std::time(nullptr);
    // The start of the previous hour. For now = 10000 it is 10000 - 2800 - 3600 = 3600, and the
    // rows below get timestamps from 1 to 3599, all within the hour before it.
    const int64_t hourStart = now - now % 3600 - 3600;
    std::mt19937 rng(33);
    const auto p0 = Clock::now();
    {
        // The inner block ends the transaction object before the checkpoint, which needs the
        // database free of an open write.
        auto tx = db::AMDB().Begin(ctx);
        if (!tx) return check(base::Fail(tx.error()), "begin");
        char se[64];
        for (int64_t i = 0; i < o.foldRows; ++i) {
            // Draws among the addresses that the last runScale seeded, so senders must be the same
            // N.
            std::snprintf(se, sizeof se, "se-%07lld", static_cast<long long>(rng() % static_cast<uint64_t>(senders)));
            auto r = tx->Exec(ctx, "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, 0)",
                              {std::string(se), hourStart - 1 - static_cast<int64_t>(rng() % 3599), 3});
            if (!r) return check(base::Fail(r.error()), "raw row");
        }
        if (!check(tx->Commit(), "commit")) return false;
    }
    std::printf("am_scale: %lld raw rows written in %.1f s\n", static_cast<long long>(o.foldRows),
                ms(Clock::now() - p0) / 1000);
    // The seed's own writeback is not the fold's: its WAL copied into the file and on the disk before the clock.
    if (auto r = db::AMDB().Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
        return check(base::Fail(r.error()), "checkpoint");
    }
    ::sync();
    std::fflush(stdout);

    auto api = activitymonitor::HewHTTPAPI();
    if (!api) return check(base::Fail(api.error()), "api");
    // Ends the verdict loop once the fold is over. foldMs and foldSt are plain variables, written
    // by the thread and read only after the join.
    std::atomic<bool> done{false};
    double foldMs = 0;
    base::Status foldSt = base::Ok();
    std::thread fold([&] {
        const auto t0 = Clock::now();
        foldSt = models::am::aggregator::RunHourlyAggregation(ctx);
        foldMs = ms(Clock::now() - t0);
        done = true;
    });
    // The verdicts run on this thread while the fold works on the other, so their maximum is the
    // longest wait during the fold. The 0 seconds are ignored because the flag is given.
    const Stats during = stats(verdicts(**api, 0, &done));
    fold.join();
    if (!check(foldSt, "fold")) return false;
    // Raw rows older than hourStart that remain after the fold. Seeded verdict rows can be among
    // those it looks at: ten minutes past the hour, hourStart is 4200 s back and they reach 5400
    // s.
    int64_t left = 0;
    (void)db::AMDB().Get(ctx, "SELECT COUNT(*) FROM so_stats WHERE timestamp < ?", {hourStart}, left);
    std::printf(
        "RESULT am_scale_fold rows=%lld fold_s=%.2f verdicts=%zu verdict_p50=%.2f verdict_p99=%.2f "
        "verdict_max=%.2f raw_left=%lld batch_rows=%lld\n",
        static_cast<long long>(o.foldRows), foldMs / 1000, during.n, during.p50, during.p99, during.max,
        static_cast<long long>(left), static_cast<long long>(models::am::aggregator::FoldBatchRows()));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app("The activity monitor's view and folds at scale", "am_scale");
    // Unknown arguments are accepted without an error, so a misspelt option leaves its default in
    // force.
    app.allow_extras();
    app.add_option("--senders", o.senders, "sender addresses, one run each")->delimiter(',');
    app.add_option("--accounts", o.accounts, "accounts");
    app.add_option("--domains", o.domains, "domains");
    app.add_option("--fold-rows", o.foldRows, "raw rows of the hourly fold (after the last run; 0: none)");
    app.add_option("--iterations", o.iterations, "views timed per query");
    app.add_option("--verdict-seconds", o.verdictSeconds, "seconds of each verdict phase");
    app.add_option("--dir", o.dir, "scratch directory (default: a new one under /tmp, removed afterwards)");
    CLI11_PARSE(app, argc, argv);
    // Both counts are divisors in the seeding, where a zero would be a division by zero. At least
    // one iteration gives every case a sample.
    o.accounts = std::max<int64_t>(1, o.accounts);
    o.domains = std::max<int64_t>(1, o.domains);
    o.iterations = std::max(1, o.iterations);

    log::InitLogger("error", false, {});
    models::am::Init();
    auto& cfg = config::Instance();
    // The plug-ins and the cache switch are set before runScale creates the API that serves the
    // verdicts.
    cfg.Zavozedi.Plugins = {"pbl", "spbl", "whitelist", "rate", "age", "burst"};
    cfg.SenderObject.CacheEnabled = true;
    // Noted before dir is filled in, since afterwards the two cases look alike. A directory named
    // by the user is kept at the end.
    const bool own = o.dir.empty();
    if (own) {
        std::string tmpl = "/tmp/sv-am-scale-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return 1;
        o.dir = tmpl;
    }
    std::printf(
        "am_scale: %lld accounts, %lld domains, 29 daily rows and a raw row per object, two verdicts' raw rows per "
        "sender address in the last 90 minutes; targets: every view p50 <= 50 ms (a filter whose answer is one "
        "object <= 20 ms) and within 3x of N=%lld for an answer of the same size, verdict p99 <= 10 ms while the "
        "view loops, no verdict above 100 ms during the fold\n",
        static_cast<long long>(o.accounts), static_cast<long long>(o.domains),
        static_cast<long long>(o.senders.empty() ? 0 : o.senders.front()));
    bool ok = true;
    // runScale stands first in the condition, so a failed N does not keep the next ones from
    // running.
    for (int64_t n : o.senders) ok = runScale(o, n) && ok;
    // Folds in the database of the last N, which is still open, and only when every run succeeded.
    if (ok && o.foldRows > 0 && !o.senders.empty()) ok = runFold(o, o.senders.back());
    db::Close();
    if (own) std::filesystem::remove_all(o.dir);
    // The exit code tells whether the runs completed. A missed target does not change it.
    return ok ? 0 : 1;
}
