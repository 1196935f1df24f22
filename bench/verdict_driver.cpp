// Load on the running service's verdict route: analysis requests POSTed to /zavozedi with the token, over TCP or the
// Unix socket, at a concurrency for a time, from a mix of sender addresses and scripts of several accounts whose
// sender objects exist before the clock starts (one warm-up verdict each). Prints verdicts per second, p50/p99
// latency and the service's peak RSS, next to the floor: the same requests through Analyze in-process, without
// HTTP, on a storage of its own. With --half it then runs at half the measured maximum rate.
//
//   verdict_driver --target 127.0.0.1:8080 --token T --pid $(pidof sv-quarantine) --concurrency 64 --duration 30
//   verdict_driver --self --duration 5      # an in-process server on a scratch storage root
//   verdict_driver --self --hot             # one sender with many raw rows (below)
//
// --hot, with --self: one sender address whose address, domain and account each hold N raw rows of the last half
// hour (N of --hot-rows, seeded through the model's database, then checkpointed into the file), driven over HTTP at
// concurrency 1 for --hot-duration s per N, beside the floor: the six raw counts of a verdict (periods 4 and 5 of
// the three objects) as the rows' own aggregate, stepped through sqlite3 on the same file. At the largest N: the hot
// sender at full rate on --hot-concurrency connections with a cold sender of another account paced at 50/s on 4;
// then --soak s of the hot sender alone (rates of the first and last 10 s); then the start-up upgrade of an am.db
// with --upgrade-rows raw rows. Stored spam: at each N the hot sender's spam stored (POST /emails with its analysis
// request) at concurrency 1; at the largest N two clients storing it at full rate beside the cold sender's verdicts
// paced at 50/s and its own stores paced at 10/s.
//
// Figures are printed, never judged; the exit status says only whether the run worked (every verdict 200).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activitymonitor/http_api.h"
#include "apiserver/api_http_server.h"
#include "apiserver/listener.h"
#include "base/context.h"
#include "base/json/writer.h"
#include "base/reader.h"
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "db/db.h"
#include "db/migrate.h"
#include "load_common.h"
#include "log/log.h"
#include "models/am/init.h"
#include "protocol/stream.h"

namespace {

using namespace sv;
using namespace sv::bench;
namespace zm = activitymonitor::zavozedi::models;

struct Options : DriverOptions {
    int senders = 5;           // sender addresses per account
    int scripts = 2;           // scripts per account
    double scriptShare = 0.2;  // the share of requests sent by a script
    int64_t rcpt = 3;
    std::string plugins = "pbl,spbl,whitelist,rate,age,burst";
    bool hot = false;
    std::vector<int64_t> hotRows{0, 10000, 100000, 1000000};
    double hotDuration = 5;
    int hotConcurrency = 32;
    double soak = 60;
    int64_t upgradeRows = 1000000;
};

Options parse(int argc, char** argv) {
    Options o;
    CLI::App app("Verdict load on the service beside the in-process Analyze floor", "verdict_driver");
    AddDriverOptions(app, o);
    app.add_option("--senders", o.senders, "sender addresses per account");
    app.add_option("--scripts", o.scripts, "scripts per account");
    app.add_option("--script-share", o.scriptShare, "the share of requests sent by a script");
    app.add_option("--rcpt", o.rcpt, "rcpt_count of each request");
    app.add_option("--plugins", o.plugins, "the plug-ins, comma-separated");
    app.add_flag("--hot", o.hot, "the hot-sender phases (with --self)");
    app.add_option("--hot-rows", o.hotRows, "raw rows per object of the hot sender, one phase each")->delimiter(',');
    app.add_option("--hot-duration", o.hotDuration, "seconds of each hot-sender phase");
    app.add_option("--hot-concurrency", o.hotConcurrency, "connections of the hot sender at full rate");
    app.add_option("--soak", o.soak, "seconds of the hot sender alone at full rate (0: none)");
    app.add_option("--upgrade-rows", o.upgradeRows, "raw rows of the am.db upgraded at start (0: none)");
    ParseDriverOptions(app, o, argc, argv);
    if (o.hot && !o.self) {
        std::fprintf(stderr, "verdict_driver: --hot needs --self\n");
        std::exit(2);
    }
    o.senders = std::max(1, o.senders);
    o.scripts = std::max(0, o.scripts);
    o.scriptShare = o.scripts == 0 ? 0 : std::clamp(o.scriptShare, 0.0, 1.0);
    o.rcpt = std::max<int64_t>(1, o.rcpt);
    return o;
}

std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The request mix, in a fixed interleaving: out of every 100 requests, scriptShare*100 come from a script, the rest
// from a sender address; both walk over every account.
std::vector<zm::ZavozediReq> makeRequests(const Options& o) {
    std::vector<zm::ZavozediReq> senders, scripts;
    for (int a = 0; a < o.accounts; ++a) {
        const std::string account = "vacct" + std::to_string(a);
        const std::string domain = account + ".test";
        for (int s = 0; s < o.senders; ++s) {
            zm::ZavozediReq r;
            r.Accounts = {{account, {{domain, "sender" + std::to_string(s) + "@" + domain}}}};
            r.AuthName = "sender" + std::to_string(s) + "@" + domain;
            r.RcptCount = o.rcpt;
            senders.push_back(std::move(r));
        }
        for (int s = 0; s < o.scripts; ++s) {
            zm::ZavozediReq r;
            r.Accounts = {{account, {}}};
            r.ScriptName = "/home/" + account + "/public_html/mailer" + std::to_string(s) + ".php";
            r.RcptCount = o.rcpt;
            scripts.push_back(std::move(r));
        }
    }
    std::vector<zm::ZavozediReq> out;
    const int scriptSlots = static_cast<int>(o.scriptShare * 100 + 0.5);
    const size_t total = std::max<size_t>(100, senders.size() + scripts.size());
    size_t si = 0, ci = 0;
    for (size_t k = 0; k < total; ++k) {
        if (!scripts.empty() && static_cast<int>(k % 100) < scriptSlots) {
            out.push_back(scripts[ci++ % scripts.size()]);
        } else {
            out.push_back(senders[si++ % senders.size()]);
        }
    }
    // Every object at least once, so that the warm-up makes them all.
    for (; si < senders.size(); ++si) out.push_back(senders[si]);
    for (; ci < scripts.size(); ++ci) out.push_back(scripts[ci]);
    return out;
}

std::string scratchDir(const Options& o) {
    if (!o.storage.empty()) return o.storage;
    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-verdict-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

void openStorage(const std::string& root) {
    auto& cfg = config::Instance();
    cfg.Storage.RootDir = root + "/storage";
    cfg.Storage.QuarantineIndexName = "quarantine.db";
    cfg.Storage.ActivityMonitorIndexName = "am.db";
    cfg.Storage.MaxConnections = 1;
    cfg.Cleaner.RootDir = cfg.Storage.RootDir;
    if (auto st = db::Init(cfg.Storage); !st) {
        std::fprintf(stderr, "verdict_driver: %s\n", st.error().Text().c_str());
        std::exit(1);
    }
}

// The hot sender's objects: address, domain, account.
std::vector<std::string> chainIds(const std::string& address) {
    std::string se, dom, acc;
    if (auto st = db::AMDB().Get(base::Context::Background(),
                                 "SELECT id, domain_id, account_id FROM so_sender_emails WHERE sender_email = ?",
                                 {address}, se, dom, acc);
        !st) {
        std::fprintf(stderr, "verdict_driver: no sender object %s: %s\n", address.c_str(), st.error().Text().c_str());
        std::exit(1);
    }
    return {se, dom, acc};
}

// n more ham rows (every tenth spam) for each object, spread over the last half hour.
void seedRows(const std::vector<std::string>& ids, int64_t n) {
    if (n <= 0) return;
    const auto ctx = base::Context::Background();
    for (const auto& id : ids) {
        auto r = db::AMDB().Exec(ctx,
                                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
                                 "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) "
                                 "SELECT ?, ? - (i % 1800), CASE WHEN i % 10 = 0 THEN 0 ELSE 3 END, "
                                 "CASE WHEN i % 10 = 0 THEN 3 ELSE 0 END FROM c",
                                 {n, id, static_cast<int64_t>(::time(nullptr))});
        if (!r) {
            std::fprintf(stderr, "verdict_driver: seeding failed: %s\n", r.error().Text().c_str());
            std::exit(1);
        }
    }
    // Rows that came over an hour were copied into the file along the way: the phase measures verdicts beside those
    // rows, not the copy of a seed of millions of rows written a moment ago.
    // Busy while the service's own checkpoint of the same frames runs: then again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int64_t busy = 0, frames = 0, copied = 0;
        if (auto st = db::AMDB().Get(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {}, busy, frames, copied); !st) {
            std::fprintf(stderr, "verdict_driver: checkpoint after seeding failed: %s\n", st.error().Text().c_str());
            std::exit(1);
        }
        if (busy == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "verdict_driver: the checkpoint after seeding stayed busy\n");
    std::exit(1);
}

// The floor of one verdict's raw counts: periods 4 and 5 of the three objects as the rows' own aggregate (limit
// mode 1), each a prepared statement stepped through sqlite3 on the file.
void rawCountFloor(const std::string& amFile, const std::vector<std::string>& ids, double secs, Figures& f) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(amFile.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "verdict_driver: open %s failed\n", amFile.c_str());
        std::exit(1);
    }
    sqlite3_stmt* recent = nullptr;
    sqlite3_stmt* lastHour = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 "
                       "END) FROM so_stats WHERE so_id = ? AND timestamp >= ?",
                       -1, &recent, nullptr);
    sqlite3_prepare_v2(h,
                       "SELECT COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 "
                       "END) FROM so_stats WHERE so_id = ? AND timestamp > ?",
                       -1, &lastHour, nullptr);
    int64_t total = 0;
    runFor(1, secs, f, [&](int, uint64_t) {
        const int64_t now = ::time(nullptr);
        const int64_t hour = now - now % 3600;
        const int64_t bounds[2] = {hour == now - now % 86400 ? hour : hour - 3600, now - 3600};
        for (const auto& id : ids) {
            sqlite3_stmt* ss[2] = {recent, lastHour};
            for (int p = 0; p < 2; ++p) {
                sqlite3_bind_text(ss[p], 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
                sqlite3_bind_int64(ss[p], 2, bounds[p]);
                if (sqlite3_step(ss[p]) != SQLITE_ROW) return false;
                total += sqlite3_column_int64(ss[p], 0);
                sqlite3_reset(ss[p]);
            }
        }
        return true;
    });
    sqlite3_finalize(recent);
    sqlite3_finalize(lastHour);
    sqlite3_close(h);
    [[maybe_unused]] static volatile int64_t sink;  // g++ 12 calls a volatile store unused
    sink = total;
}

// Calls of the phase that began in [from, to) s, per second.
double rateIn(const Figures& f, double from, double to) {
    uint64_t n = 0;
    for (const auto& [at, ms] : f.trace) {
        if (at >= from && at < to && ms >= 0) ++n;
    }
    return static_cast<double>(n) / (to - from);
}

// An am.db of the version before the buckets with rows raw rows (500 objects, each row a second of its own), then
// the real start-up migration, timed.
void upgradeTime(const std::string& root, int64_t rows) {
    if (rows <= 0) return;
    auto storage = config::Instance().Storage;
    storage.RootDir = root + "/upgrade";
    std::filesystem::create_directories(storage.RootDir);
    db::MigrationSet before{"am", {}};
    for (const auto& f : db::EmbeddedMigrations("am").files) {
        if (f.version <= 5) before.files.push_back(f);
    }
    db::Close();
    if (auto st = db::Init(storage, before, db::EmbeddedMigrations("quarantine")); !st) {
        std::fprintf(stderr, "verdict_driver: %s\n", st.error().Text().c_str());
        std::exit(1);
    }
    const int64_t now = ::time(nullptr);
    auto r = db::AMDB().Exec(base::Context::Background(),
                             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ?) "
                             "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) "
                             "SELECT 'so-' || (i % 500), ? - ((i / 500) % 7200), 1 + i % 3, i % 7 = 0 FROM c",
                             {rows, now});
    if (!r) {
        std::fprintf(stderr, "verdict_driver: %s\n", r.error().Text().c_str());
        std::exit(1);
    }
    db::Close();
    const auto t0 = Clock::now();
    if (auto st = db::Init(storage); !st) {
        std::fprintf(stderr, "verdict_driver: upgrade failed: %s\n", st.error().Text().c_str());
        std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("upgrade of an am.db with %lld raw rows at start: %.0f ms\nRESULT upgrade rows=%lld ms=%.1f\n",
                static_cast<long long>(rows), ms, static_cast<long long>(rows), ms);
    db::Close();
}

// Runs sql on the model's database or ends the driver.
void mustExec(const std::string& sql) {
    if (auto r = db::AMDB().Exec(base::Context::Background(), sql); !r) {
        std::fprintf(stderr, "verdict_driver: %s: %s\n", sql.substr(0, 60).c_str(), r.error().Text().c_str());
        std::exit(1);
    }
}

// The cost of the buckets on a sender with no history: a new sender at full rate on the schema of before them (the
// bucket triggers and the ham-row index dropped, the index on so_id alone back), then, with every row cleared and the
// buckets' migrations run again, another new sender with them.
bool runFresh(const Options& o, const std::function<std::string(const std::string&)>& request,
              std::vector<std::unique_ptr<Poster>>& posters) {
    std::vector<std::string> sqlOfBuckets;
    for (const auto& f : db::EmbeddedMigrations("am").files) {
        if (f.name.find("so_stats_buckets") != std::string::npos) sqlOfBuckets.push_back(f.sql);
    }
    if (sqlOfBuckets.empty()) {
        std::fprintf(stderr, "verdict_driver: no bucket migration\n");
        return false;
    }
    bool ok = true;
    Figures without, with;
    for (bool triggers : {false, true}) {
        if (!triggers) {
            for (const char* t : {"so_stats_buckets_insert", "so_stats_buckets_update", "so_stats_buckets_delete",
                                  "so_stats_replace_insert", "so_stats_replace_update"}) {
                mustExec(std::string("DROP TRIGGER ") + t);
            }
            mustExec("DROP INDEX so_stats_ham_idx");
            mustExec("CREATE INDEX so_stat_so_id_idx ON so_stats (so_id)");
        } else {
            mustExec("DELETE FROM so_stats");
            mustExec("DELETE FROM so_stats_buckets");
            for (const auto& sql : sqlOfBuckets) mustExec(sql);
        }
        const std::string req = request(triggers ? "fresh@freshacct.test" : "before@beforeacct.test");
        if (posters[0]->Send(req) != 200) return false;
        Figures& f = triggers ? with : without;
        runFor(o.hotConcurrency, o.hotDuration, f, [&](int t, uint64_t) { return posters[t]->Send(req) == 200; });
        f.print("verdicts", triggers ? "fresh" : "fresh-untriggered");
        ok = ok && f.failed == 0 && f.ok > 0;
    }
    const double r = without.rate() > 0 ? with.rate() / without.rate() : 0;
    std::printf("new sender with the buckets / on the schema before them: %.2f\nRESULT fresh-ratio ratio=%.3f\n", r, r);
    return ok;
}

// A held message of the sender of r as the spam filter posts it: an outgoing stream carrying the analysis request.
std::string storeStream(const zm::ZavozediReq& r) {
    auto s = protocol::NewStreamWithLogger(log::Instance());
    s.ProtocolVersion = 1;
    const std::string account = r.Accounts.front().Name;
    const std::string from = r.AuthName.value_or("");
    s.SetContainerValue(protocol::CType::EmailDirection, "out");
    s.SetContainerValue(protocol::CType::RspamdUID, account);
    s.SetContainerValue(protocol::CType::SMTPMailFrom, from);
    s.SetContainerValue(protocol::CType::SMTPRecipients, "rcpt1@example.test");
    s.SetContainerValue(protocol::CType::EmailSubject, "stored spam");
    s.SetContainerValue(protocol::CType::ClassificationReason, "BAYES_SPAM");
    s.SetContainerValue(protocol::CType::SenderObject, *base::json::Marshal(r));
    s.EmailMessage = "From: " + from + "\r\nTo: rcpt1@example.test\r\nSubject: stored spam\r\n\r\nSpam.\r\n";
    base::StringWriter w;
    if (auto st = s.Write(w); !st) {
        std::fprintf(stderr, "verdict_driver: cannot build a stream: %s\n", st.error().Text().c_str());
        std::exit(1);
    }
    return w.Take();
}

// The hot-sender phases on the in-process server; false when a verdict failed.
bool runHot(const Options& o, const Target& target, const std::string& path, const std::string& amFile) {
    auto analysis = [&](const std::string& address) {
        zm::ZavozediReq r;
        const std::string domain = address.substr(address.find('@') + 1);
        const std::string account = domain.substr(0, domain.find('.'));
        r.Accounts = {{account, {{domain, address}}}};
        r.AuthName = address;
        r.RcptCount = o.rcpt;
        return r;
    };
    auto request = [&](const std::string& address) {
        return RawRequest("POST", path, target.host, o.token, "application/json",
                          *base::json::Marshal(analysis(address)));
    };
    const std::string storePath = path.substr(0, path.rfind('/')) + "/emails";
    auto store = [&](const std::string& address) {
        return RawRequest("POST", storePath, target.host, o.token, "application/octet-stream",
                          storeStream(analysis(address)));
    };
    const std::string hotAddress = "hot@hotacct.test";
    const std::string hot = request(hotAddress);
    const std::string cold = request("cold@coldacct.test");
    const std::string hotStore = store(hotAddress);
    const std::string coldStore = store("cold@coldacct.test");
    const int n = std::max(o.hotConcurrency, 4);
    std::vector<std::unique_ptr<Poster>> posters;
    for (int t = 0; t < n + 6; ++t) posters.push_back(std::make_unique<Poster>(target));
    bool ok = runFresh(o, request, posters);
    if (posters[0]->Send(hot) != 200 || posters[0]->Send(cold) != 200) {
        std::fprintf(stderr, "verdict_driver: the warm-up verdict failed: %s\n", posters[0]->Body().c_str());
        return false;
    }
    const auto ids = chainIds(hotAddress);
    auto postHot = [&](int t, uint64_t) { return posters[t]->Send(hot) == 200; };
    auto storeHot = [&](int t, uint64_t) { return posters[t]->Send(hotStore) == 201; };
    int64_t seeded = 0;
    for (int64_t rows : o.hotRows) {
        const auto t0 = Clock::now();
        seedRows(ids, rows - seeded);
        seeded = std::max(seeded, rows);
        std::printf("hot sender: %lld raw rows per object (seeded in %.1f s)\n", static_cast<long long>(rows),
                    std::chrono::duration<double>(Clock::now() - t0).count());
        Figures f, floor;
        runFor(1, o.hotDuration, f, postHot);
        f.print("verdicts", ("hot-" + std::to_string(rows)).c_str());
        ok = ok && f.failed == 0 && f.ok > 0;
        rawCountFloor(amFile, ids, std::min(o.hotDuration, 2.0), floor);
        floor.print("raw counts x6", ("hotfloor-" + std::to_string(rows)).c_str());
        // Each store turns one ham row of each object into spam; the seed has nine ham rows in ten.
        Figures spam;
        runFor(1, o.hotDuration, spam, storeHot);
        spam.print("stores", ("hotspam-" + std::to_string(rows)).c_str());
        ok = ok && spam.failed == 0 && spam.ok > 0;
    }

    {
        Figures spamBusy, coldVerdicts, coldStores;
        std::thread spamLoad([&] { runFor(2, o.hotDuration * 2, spamBusy, storeHot); });
        std::thread coldStoring([&] {
            runPaced(2, o.hotDuration * 2, 10, coldStores,
                     [&](int t, uint64_t) { return posters[o.hotConcurrency + 4 + t]->Send(coldStore) == 201; });
        });
        runPaced(4, o.hotDuration * 2, 50, coldVerdicts,
                 [&](int t, uint64_t) { return posters[o.hotConcurrency + t]->Send(cold) == 200; });
        spamLoad.join();
        coldStoring.join();
        std::printf(
            "hot sender's spam stored at full rate on 2 connections, cold sender paced at 50 verdicts/s on 4 "
            "and 10 stores/s on 2:\n");
        spamBusy.print("stores", "hotspam-busy");
        coldVerdicts.print("verdicts", "coldspam-verdicts");
        coldStores.print("stores", "coldspam-stores");
        ok = ok && spamBusy.failed == 0 && coldVerdicts.failed == 0 && coldStores.failed == 0;
    }

    Figures busy, coldF;
    std::thread hotLoad([&] { runFor(o.hotConcurrency, o.hotDuration * 2, busy, postHot); });
    runPaced(4, o.hotDuration * 2, 50, coldF,
             [&](int t, uint64_t) { return posters[o.hotConcurrency + t]->Send(cold) == 200; });
    hotLoad.join();
    std::printf("hot sender at full rate on %d connections, cold sender paced at 50/s on 4:\n", o.hotConcurrency);
    busy.print("verdicts", "hot-busy");
    coldF.print("verdicts", "cold");
    ok = ok && busy.failed == 0 && coldF.failed == 0;

    if (o.soak >= 20) {
        Figures soak;
        runFor(o.hotConcurrency, o.soak, soak, postHot);
        soak.print("verdicts", "soak");
        const double first = rateIn(soak, 0, 10), last = rateIn(soak, o.soak - 10, o.soak);
        std::printf("soak: %.1f/s over the first 10 s, %.1f/s over the last 10 s (%.2f)\n", first, last,
                    first > 0 ? last / first : 0);
        std::printf("RESULT soak first=%.1f last=%.1f ratio=%.3f\n", first, last, first > 0 ? last / first : 0);
        ok = ok && soak.failed == 0;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    log::InitLogger("error", false, {"stderr"});
    models::am::Init();
    auto& cfg = config::Instance();
    cfg.Zavozedi.Plugins = splitComma(o.plugins);
    cfg.SenderObject.CacheEnabled = true;
    const auto reqs = makeRequests(o);

    std::string scratch;
    std::shared_ptr<apiserver::APIHTTPServer> server;
    base::CancelFunc stopServer = [] {};
    std::thread serving;
    if (o.self) {
        scratch = scratchDir(o);
        openStorage(scratch);
        auto ctrl = controllers::NewDefaultEmailController(cfg.Storage.RootDir, true);
        if (!ctrl) {
            std::fprintf(stderr, "verdict_driver: %s\n", ctrl.error().Text().c_str());
            return 1;
        }
        cfg.Server.RspamdToken = o.token;
        cfg.Runtime.UseRouterCache = true;
        auto probe = apiserver::ListenTCP("127.0.0.1:0");
        if (!probe) {
            std::fprintf(stderr, "verdict_driver: %s\n", probe.error().Text().c_str());
            return 1;
        }
        o.target = (*probe)->Addr();
        probe->reset();
        auto s = apiserver::NewAPIHTTPServer(o.apiVersion, o.target, scratch + "/api.sock", o.token, *ctrl);
        if (!s) {
            std::fprintf(stderr, "verdict_driver: %s\n", s.error().Text().c_str());
            return 1;
        }
        server = *s;
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        stopServer = cancel;
        serving = std::thread([server, ctx = ctx] { server->Run(ctx); });
    }

    const Target target = Target::Parse(o.target, o.socketPath);
    if (o.self && !WaitListening(target)) {
        std::fprintf(stderr, "verdict_driver: the in-process server does not listen\n");
        return 1;
    }
    const std::string path = "/quarantine/api/" + o.apiVersion + "/zavozedi";
    std::vector<std::string> raw;
    for (const auto& r : reqs) {
        auto body = base::json::Marshal(r);
        if (!body) {
            std::fprintf(stderr, "verdict_driver: %s\n", body.error().Text().c_str());
            return 1;
        }
        raw.push_back(RawRequest("POST", path, target.host, o.token, "application/json", *body));
    }

    std::printf(
        "verdict load: target %s%s, concurrency %d, %.1f s, %d accounts x (%d senders + %d scripts), "
        "%.0f%% by scripts, rcpt_count %lld, plug-ins %s\n",
        target.String().c_str(), o.self ? " (in-process server)" : "", o.concurrency, o.duration, o.accounts, o.senders,
        o.scripts, o.scriptShare * 100, static_cast<long long>(o.rcpt), o.plugins.c_str());

    if (o.hot) {
        const bool ok = runHot(o, target, path, db::AMDBPath(cfg.Storage));
        stopServer();
        serving.join();
        upgradeTime(scratch, o.upgradeRows);
        if (o.storage.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        }
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }

    bool ok = true;
    Figures inProcess;
    auto runFloor = [&] {
        if (!o.self) {
            scratch = scratchDir(o);
            openStorage(scratch);
        }
        auto api = activitymonitor::HewHTTPAPI();
        if (!api) {
            std::fprintf(stderr, "verdict_driver: %s\n", api.error().Text().c_str());
            std::exit(1);
        }
        const auto ctx = base::Context::Background();
        auto analyze = [&](const zm::ZavozediReq& r) { return (*api)->Analyze(ctx, r).has_value(); };
        // The sender objects exist before the clock starts.
        for (const auto& r : reqs) {
            if (auto v = (*api)->Analyze(ctx, r); !v) {
                std::fprintf(stderr, "verdict_driver: the warm-up analysis failed: %s\n", v.error().Text().c_str());
                std::exit(1);
            }
        }
        auto analyzeAt = [&](int, uint64_t i) { return analyze(reqs[i % reqs.size()]); };
        ok = RunPhases(o, "verdicts", "floor", "floor-half", inProcess, analyzeAt) && ok;
    };
    // The floor needs a storage of its own; with --self that is the server's, so it runs after the server stopped.
    if (o.floor && o.floorFirst && !o.self) runFloor();

    std::vector<std::unique_ptr<Poster>> posters;
    for (int t = 0; t < o.concurrency; ++t) posters.push_back(std::make_unique<Poster>(target));
    auto post = [&](int t, uint64_t i) { return posters[t]->Send(raw[i % raw.size()]) == 200; };
    for (size_t i = 0; i < raw.size(); ++i) {
        if (!post(0, i)) {
            std::fprintf(stderr, "verdict_driver: the warm-up verdict failed: %s\n", posters[0]->Body().c_str());
            _exit(1);
        }
    }
    Figures viaHTTP;
    ok = RunPhases(o, "verdicts", "http", "half", viaHTTP, post) && ok;
    PrintPeakRSS(o);
    posters.clear();

    if (o.self) {
        stopServer();
        serving.join();
    }
    if (o.floor && !(o.floorFirst && !o.self)) runFloor();
    if (o.floor) PrintRatio(viaHTTP, inProcess);
    db::Close();
    if (!scratch.empty() && o.storage.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    std::fflush(stdout);
    // Connection threads of the in-process server may still be winding down.
    _exit(ok ? 0 : 1);
}
