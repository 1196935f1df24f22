// Load on the running service's verdict route: analysis requests POSTed to /zavozedi with the token, over TCP or the
// Unix socket, at a concurrency for a time, from a mix of sender addresses and scripts of several accounts whose
// sender objects exist before the clock starts (one warm-up verdict each). Prints verdicts per second, p50/p99
// latency and the service's peak RSS, next to the floor: the same requests through Analyze in-process, without
// HTTP, on a storage of its own. With --half it then runs at half the measured maximum rate.
//
//   verdict_driver --target 127.0.0.1:8080 --token T --pid $(pidof sv-quarantine) --concurrency 64 --duration 30
//   verdict_driver --self --duration 5      # an in-process server on a scratch storage root
//
// Figures are printed, never judged; the exit status says only whether the run worked (every verdict 200).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "db/db.h"
#include "load_common.h"
#include "log/log.h"
#include "models/am/init.h"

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
    ParseDriverOptions(app, o, argc, argv);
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
