// Load on the running service's store route: generated Ostrel streams POSTed to /emails with the token, over TCP or
// the Unix socket, at a concurrency for a time. Prints stored messages per second, p50/p99 latency and the service's
// peak RSS, next to the floor: the same Save calls made in-process, without HTTP, one transaction per message. With
// --half it then runs at half the measured maximum rate and prints the latency there. Also printed: one client alone
// (service and floor), and the in-process saves sharing commits as the service does ("floor-grouped", with the mean
// group size). With --steady S it runs only paced stores at --steady-rate for S seconds and prints the longest
// store wait (and every store over 100 ms with its wall-clock time, to line it up with the service's log).
//
//   load_driver --target 127.0.0.1:8080 --token T --pid $(pidof sv-quarantine) --concurrency 64 --duration 30 --half 10
//   load_driver --self --duration 5      # an in-process server on a scratch storage root
//   load_driver --target 127.0.0.1:8080 --token T --steady 600 --steady-rate 78 --no-floor
//
// Figures are printed, never judged; the exit status says only whether the run worked (every message stored).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiserver/api_http_server.h"
#include "apiserver/listener.h"
#include "base/context.h"
#include "base/reader.h"
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "db/db.h"
#include "load_common.h"
#include "log/log.h"
#include "models/save_queue.h"
#include "protocol/stream.h"

namespace {

using namespace sv;
using namespace sv::bench;

struct Options : DriverOptions {
    size_t size = 8 * 1024;
    int recipients = 3;
    int attachments = 1;
    double steady = 0;  // seconds of paced stores alone; 0: the usual phases
    double steadyRate = 78;
};

Options parse(int argc, char** argv) {
    Options o;
    CLI::App app("Stored-message load on the service beside the in-process Save floor", "load_driver");
    AddDriverOptions(app, o);
    app.add_option("--size", o.size, "bytes of each message");
    app.add_option("--recipients", o.recipients);
    app.add_option("--attachments", o.attachments);
    app.add_option("--steady", o.steady, "seconds of paced stores alone: the longest store wait");
    app.add_option("--steady-rate", o.steadyRate, "stores a second of --steady");
    ParseDriverOptions(app, o, argc, argv);
    o.recipients = std::max(1, o.recipients);
    o.attachments = std::max(0, o.attachments);
    return o;
}

// A MIME message of about `size` bytes: a text part and `attachments` base64 parts.
std::string makeMessage(const Options& o, const std::string& account, int a) {
    std::string m = "From: sender@" + account + ".test\r\nTo: rcpt1@example.test\r\nSubject: load " +
                    std::to_string(a) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
                    "--b0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nA message of the load driver.\r\n";
    const size_t overhead = m.size() + 8 + static_cast<size_t>(o.attachments) * 120;
    const size_t perPart = o.attachments > 0 && o.size > overhead ? (o.size - overhead) / o.attachments : 0;
    for (int k = 0; k < o.attachments; ++k) {
        m += "--b0\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"part" +
             std::to_string(k) + ".bin\"\r\n\r\n";
        for (size_t n = 0; n < perPart; n += 78) m += std::string(std::min<size_t>(76, perPart - n), 'Q') + "\r\n";
    }
    m += "--b0--\r\n";
    if (m.size() < o.size) m.insert(m.size() - 8, std::string(o.size - m.size(), 'm'));
    return m;
}

// One stream per account, as the spam filter posts a held message.
std::vector<std::string> makeStreams(const Options& o) {
    std::vector<std::string> out;
    for (int a = 0; a < o.accounts; ++a) {
        auto s = protocol::NewStreamWithLogger(log::Instance());
        s.ProtocolVersion = 1;
        const std::string account = "loadacct" + std::to_string(a);
        s.SetContainerValue(protocol::CType::EmailDirection, a % 2 ? "in" : "out");
        s.SetContainerValue(protocol::CType::RspamdUID, account);
        s.SetContainerValue(protocol::CType::SMTPMailFrom, "sender@" + account + ".test");
        for (int r = 0; r < o.recipients; ++r) {
            s.SetContainerValue(protocol::CType::SMTPRecipients, "rcpt" + std::to_string(r + 1) + "@example.test");
        }
        for (int k = 0; k < o.attachments; ++k) {
            s.SetContainerValue(protocol::CType::AttachmentInfo,
                                "{\"content_type\":\"application/octet-stream\",\"file_name\":\"part" +
                                    std::to_string(k) + ".bin\",\"size\":" + std::to_string(o.size / 2) + "}");
        }
        s.SetContainerValue(protocol::CType::EmailSubject, "load " + std::to_string(a));
        s.SetContainerValue(protocol::CType::ClassificationReason, "BAYES_SPAM,LOAD");
        s.EmailMessage = makeMessage(o, account, a);
        base::StringWriter w;
        if (auto st = s.Write(w); !st) {
            std::fprintf(stderr, "load_driver: cannot build a stream: %s\n", st.error().Text().c_str());
            std::exit(1);
        }
        out.push_back(w.Take());
    }
    return out;
}

// A scratch storage root with both databases, and its controller.
std::shared_ptr<controllers::DefaultEmailController> openStorage(const Options& o, std::string& root) {
    root = o.storage;
    if (root.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-load-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root = tmpl;
    }
    auto& cfg = config::Instance();
    cfg.Storage.RootDir = root + "/storage";
    cfg.Storage.QuarantineIndexName = "quarantine.db";
    cfg.Storage.ActivityMonitorIndexName = "am.db";
    cfg.Storage.MaxConnections = 1;
    cfg.Cleaner.RootDir = cfg.Storage.RootDir;
    if (auto st = db::Init(cfg.Storage); !st) {
        std::fprintf(stderr, "load_driver: %s\n", st.error().Text().c_str());
        std::exit(1);
    }
    // As the service runs it: stored files start their writeback off the request's thread.
    controllers::ControllerDeps deps;
    deps.writeback = std::make_shared<base::WritebackStarter>(base::Context::Background(), base::WritebackLimits{});
    auto ctrl = controllers::NewDefaultEmailControllerWith(cfg.Storage.RootDir, true, std::move(deps));
    if (!ctrl) {
        std::fprintf(stderr, "load_driver: %s\n", ctrl.error().Text().c_str());
        std::exit(1);
    }
    return *ctrl;
}

// Paced stores for o.steady seconds: the longest wait, and each store over 100 ms with the wall-clock time it began.
bool runSteady(const Options& o, Figures& f, const std::function<bool(int, uint64_t)>& post) {
    const auto wallStart = std::chrono::system_clock::now();
    runPaced(o.concurrency, o.steady, o.steadyRate, f, post);
    const double p50 = f.percentile(0.5), p99 = f.percentile(0.99);
    const double longest = f.latenciesMs.empty() ? 0 : f.latenciesMs.back();
    int slow = 0;
    std::sort(f.trace.begin(), f.trace.end());
    for (const auto& [at, ms] : f.trace) {
        if (ms < 100) continue;
        ++slow;
        const auto when = wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::duration<double>(at));
        const auto t = std::chrono::system_clock::to_time_t(when);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        const double frac = std::chrono::duration<double>(when.time_since_epoch()).count() - static_cast<double>(t);
        std::printf("slow store at %02d:%02d:%06.3f UTC (+%.3f s): %.1f ms\n", tm.tm_hour, tm.tm_min, tm.tm_sec + frac,
                    at, ms);
    }
    std::printf(
        "steady     %llu stored at %.1f/s asked (%.1f/s), failed %llu, p50 %.2f ms, p99 %.2f ms, longest"
        " %.1f ms, %d over 100 ms\n",
        static_cast<unsigned long long>(f.ok), o.steadyRate, f.rate(), static_cast<unsigned long long>(f.failed), p50,
        p99, longest, slow);
    std::printf("RESULT steady rate=%.1f ok=%llu failed=%llu p50=%.3f p99=%.3f max=%.3f over100=%d seconds=%.1f\n",
                f.rate(), static_cast<unsigned long long>(f.ok), static_cast<unsigned long long>(f.failed), p50, p99,
                longest, slow, f.seconds);
    std::fflush(stdout);
    return f.ok > 0 && f.failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    log::InitLogger("error", false, {"stderr"});
    const auto streams = makeStreams(o);

    std::string scratch;
    std::shared_ptr<controllers::DefaultEmailController> ctrl;
    std::shared_ptr<apiserver::APIHTTPServer> server;
    base::CancelFunc stopServer = [] {};
    std::thread serving;
    if (o.self) {
        ctrl = openStorage(o, scratch);
        config::Instance().Server.RspamdToken = o.token;
        config::Instance().Runtime.UseRouterCache = true;
        auto probe = apiserver::ListenTCP("127.0.0.1:0");
        if (!probe) {
            std::fprintf(stderr, "load_driver: %s\n", probe.error().Text().c_str());
            return 1;
        }
        o.target = (*probe)->Addr();
        probe->reset();
        auto s = apiserver::NewAPIHTTPServer(o.apiVersion, o.target, scratch + "/api.sock", o.token, ctrl);
        if (!s) {
            std::fprintf(stderr, "load_driver: %s\n", s.error().Text().c_str());
            return 1;
        }
        server = *s;
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        stopServer = cancel;
        serving = std::thread([server, ctx = ctx] { server->Run(ctx); });
    }

    const Target target = Target::Parse(o.target, o.socketPath);
    const std::string path = "/quarantine/api/" + o.apiVersion + "/emails";
    if (o.self && !WaitListening(target)) {
        std::fprintf(stderr, "load_driver: the in-process server does not listen\n");
        return 1;
    }
    std::vector<std::string> requests;
    for (const auto& s : streams) {
        requests.push_back(RawRequest("POST", path, target.host, o.token, "application/octet-stream", s));
    }

    std::printf(
        "store load: target %s%s, concurrency %d, %.1f s, stream of %zu bytes (%d recipients, %d attachments),"
        " %d accounts\n",
        target.String().c_str(), o.self ? " (in-process server)" : "", o.concurrency, o.duration,
        streams.front().size(), o.recipients, o.attachments, o.accounts);

    bool ok = true;
    Figures inProcess;
    auto runFloor = [&] {
        if (!ctrl) ctrl = openStorage(o, scratch);
        auto save = [&](int, uint64_t i) {
            base::StringReader body(streams[i % streams.size()]);
            return ctrl->Save(body).has_value();
        };
        // The floor: one transaction per message, as every store was before the saves shared commits.
        auto& queue = models::SaveQueue::Instance();
        const auto grouped = queue.Limits();
        queue.SetLimits({.maxMessages = 1, .maxBytes = grouped.maxBytes});
        // One client first, on the empty storage, as the service's is measured.
        Figures alone;
        runFor(1, std::min(o.duration, 10.0), alone, save);
        alone.print("stored", "floor-single");
        ok = ok && alone.failed == 0;
        ok = RunPhases(o, "stored", "floor", "floor-half", inProcess, save) && ok;
        // The same saves sharing commits, as the service runs them: how close the service comes to its SQLite work.
        queue.SetLimits(grouped);
        const auto before = queue.Counted();
        Figures shared;
        runFor(o.concurrency, o.duration, shared, save);
        shared.print("stored", "floor-grouped");
        const auto after = queue.Counted();
        const double groups = static_cast<double>(after.groups - before.groups);
        std::printf("RESULT groups mean=%.2f largest=%llu\n",
                    groups > 0 ? static_cast<double>(after.messages - before.messages) / groups : 0.0,
                    static_cast<unsigned long long>(after.largest));
        ok = ok && shared.failed == 0;
    };
    // The floor needs a storage of its own; with --self that is the server's, so it runs after the server stopped.
    if (o.floor && o.floorFirst && !o.self && o.steady <= 0) runFloor();

    std::vector<std::unique_ptr<Poster>> posters;
    for (int t = 0; t < o.concurrency; ++t) posters.push_back(std::make_unique<Poster>(target));
    auto post = [&](int t, uint64_t i) { return posters[t]->Send(requests[i % requests.size()]) == 201; };
    Figures viaHTTP;
    if (o.steady > 0) {
        Figures steady;
        ok = runSteady(o, steady, post);
    } else {
        // One client alone: sharing commits must not slow down a store that has nobody to share with. It runs
        // first: after the full-rate phase its figure would depend on how much that phase stored (the files the
        // kernel is still writing back), so a build that stores more there would look slower alone.
        Figures single;
        runFor(1, std::min(o.duration, 10.0), single, post);
        single.print("stored", "single");
        ok = ok && single.failed == 0;
        ok = RunPhases(o, "stored", "http", "half", viaHTTP, post) && ok;
        PrintPeakRSS(o);
    }
    posters.clear();

    if (o.self) {
        stopServer();
        serving.join();
    }
    if (o.floor && o.steady <= 0 && !(o.floorFirst && !o.self)) runFloor();
    if (o.floor && o.steady <= 0) PrintRatio(viaHTTP, inProcess);
    db::Close();
    if (!scratch.empty() && o.storage.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    std::fflush(stdout);
    // Connection threads of the in-process server may still be winding down.
    _exit(ok ? 0 : 1);
}
