// Load on the running service's store route: generated Ostrel streams POSTed to /emails over TCP with the token, at a
// concurrency for a time. Prints stored messages per second, p50/p99 latency and the service's peak RSS, next to the
// floor: the same Save calls made in-process, without HTTP.
//
//   load_driver --target 127.0.0.1:8080 --token T --pid $(pidof sv-quarantine) --concurrency 8 --duration 30
//   load_driver --self --duration 5      # an in-process server on a scratch storage root
//
// Figures are printed, never judged; the exit status says only whether the run worked (every message stored).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/api_http_server.h"
#include "apiserver/listener.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/reader.h"
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "db/db.h"
#include "log/log.h"
#include "protocol/stream.h"

namespace {

using namespace sv;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct Options {
    std::string target;  // host:port of a running service
    bool self = false;   // an in-process server instead
    std::string token = "load-driver-token";
    std::string apiVersion = "v1";
    int pid = 0;  // the service whose VmHWM is shown
    int concurrency = 4;
    double duration = 5;
    size_t size = 16 * 1024;
    int accounts = 10;
    bool floor = true;
    std::string storage;  // scratch storage root for --self and the floor
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "load_driver: %s\n"
                 "usage: load_driver (--target HOST:PORT [--pid PID] | --self) [--token T] [--api-version V]\n"
                 "                   [--concurrency N] [--duration SECONDS] [--size BYTES] [--accounts N]\n"
                 "                   [--storage DIR] [--no-floor]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a.rfind("--benchmark_", 0) == 0) continue;  // the bench harness's own flags
        if (a == "--target") {
            o.target = value();
        } else if (a == "--self") {
            o.self = true;
        } else if (a == "--token") {
            o.token = value();
        } else if (a == "--api-version") {
            o.apiVersion = value();
        } else if (a == "--pid") {
            o.pid = std::stoi(value());
        } else if (a == "--concurrency") {
            o.concurrency = std::max(1, std::stoi(value()));
        } else if (a == "--duration") {
            o.duration = std::stod(value());
        } else if (a == "--size") {
            o.size = std::stoul(value());
        } else if (a == "--accounts") {
            o.accounts = std::max(1, std::stoi(value()));
        } else if (a == "--storage") {
            o.storage = value();
        } else if (a == "--no-floor") {
            o.floor = false;
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (o.self == !o.target.empty()) usage("give exactly one of --target and --self");
    return o;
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
        s.SetContainerValue(protocol::CType::SMTPRecipients, "rcpt1@example.test");
        s.SetContainerValue(protocol::CType::SMTPRecipients, "rcpt2@example.test");
        s.SetContainerValue(protocol::CType::EmailSubject, "load " + std::to_string(a));
        s.SetContainerValue(protocol::CType::ClassificationReason, "BAYES_SPAM,LOAD");
        std::string message = "Subject: load " + std::to_string(a) + "\r\nFrom: sender@" + account + ".test\r\n\r\n";
        message.resize(std::max(o.size, message.size() + 1), 'm');
        s.EmailMessage = std::move(message);
        base::StringWriter w;
        if (auto st = s.Write(w); !st) {
            std::fprintf(stderr, "load_driver: cannot build a stream: %s\n", st.error().Text().c_str());
            std::exit(1);
        }
        out.push_back(w.Take());
    }
    return out;
}

struct Figures {
    std::mutex mu;
    std::vector<double> latenciesMs;
    uint64_t stored = 0;
    uint64_t failed = 0;
    double seconds = 0;

    void add(double ms, bool ok) {
        std::lock_guard lock(mu);
        if (ok) {
            ++stored;
            latenciesMs.push_back(ms);
        } else {
            ++failed;
        }
    }
    double percentile(double p) {
        if (latenciesMs.empty()) return 0;
        std::sort(latenciesMs.begin(), latenciesMs.end());
        size_t i = static_cast<size_t>(p * static_cast<double>(latenciesMs.size() - 1) + 0.5);
        return latenciesMs[std::min(i, latenciesMs.size() - 1)];
    }
    void print(const char* name) {
        std::printf("%-6s stored %llu (%.1f/s), failed %llu, p50 %.2f ms, p99 %.2f ms\n", name,
                    static_cast<unsigned long long>(stored), seconds > 0 ? static_cast<double>(stored) / seconds : 0,
                    static_cast<unsigned long long>(failed), percentile(0.5), percentile(0.99));
    }
};

// Runs body on each of n threads until the time is up; body gives the outcome of one call.
template <typename Body>
void runFor(int n, double seconds, Figures& f, Body body) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            uint64_t i = static_cast<uint64_t>(t);
            while (Clock::now() < deadline) {
                const auto begin = Clock::now();
                const bool ok = body(t, i++);
                f.add(std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), ok);
            }
        });
    }
    for (auto& th : threads) th.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// One keep-alive connection per worker; a broken one is opened again.
class Poster {
public:
    Poster(std::string host, std::string port, std::string path, std::string token)
        : host_(std::move(host)), port_(std::move(port)), path_(std::move(path)), token_(std::move(token)) {}

    bool Post(const std::string& body) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            beast::error_code ec;
            if (!sock_ || !sock_->is_open()) {
                sock_ = std::make_unique<asio::ip::tcp::socket>(ioc_);
                asio::ip::tcp::resolver resolver(ioc_);
                auto endpoints = resolver.resolve(host_, port_, ec);
                if (ec) return false;
                asio::connect(*sock_, endpoints, ec);
                if (ec) {
                    sock_.reset();
                    return false;
                }
            }
            http::request<http::string_body> req{http::verb::post, path_, 11};
            req.set(http::field::host, host_);
            req.set(http::field::authorization, "Bearer " + token_);
            req.set(http::field::content_type, "application/octet-stream");
            req.body() = body;
            req.prepare_payload();
            http::write(*sock_, req, ec);
            beast::flat_buffer buf;
            http::response<http::string_body> res;
            if (!ec) http::read(*sock_, buf, res, ec);
            if (ec) {
                sock_.reset();  // the server may have closed a kept connection: once more on a new one
                continue;
            }
            if (!res.keep_alive()) sock_.reset();
            return res.result_int() == 201;
        }
        return false;
    }

private:
    asio::io_context ioc_;
    std::unique_ptr<asio::ip::tcp::socket> sock_;
    std::string host_, port_, path_, token_;
};

// VmHWM of a process in kB, 0 when it cannot be read.
long peakRSS(int pid) {
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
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
    auto ctrl = controllers::NewDefaultEmailController(cfg.Storage.RootDir, true);
    if (!ctrl) {
        std::fprintf(stderr, "load_driver: %s\n", ctrl.error().Text().c_str());
        std::exit(1);
    }
    return *ctrl;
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

    const auto colon = o.target.rfind(':');
    if (colon == std::string::npos) usage("--target is HOST:PORT");
    const std::string host = o.target.substr(0, colon), port = o.target.substr(colon + 1);
    const std::string path = "/quarantine/api/" + o.apiVersion + "/emails";
    if (o.self) {
        // Until the listener answers.
        for (int i = 0; i < 500; ++i) {
            asio::io_context ioc;
            asio::ip::tcp::socket sock(ioc);
            beast::error_code ec;
            sock.connect({asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(port))}, ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::printf("load: target %s%s, concurrency %d, %.1f s, stream of %zu bytes, %d accounts\n", o.target.c_str(),
                o.self ? " (in-process server)" : "", o.concurrency, o.duration, streams.front().size(), o.accounts);
    Figures viaHTTP;
    {
        std::vector<std::unique_ptr<Poster>> posters;
        for (int t = 0; t < o.concurrency; ++t) posters.push_back(std::make_unique<Poster>(host, port, path, o.token));
        runFor(o.concurrency, o.duration, viaHTTP,
               [&](int t, uint64_t i) { return posters[t]->Post(streams[i % streams.size()]); });
    }
    viaHTTP.print("http");
    const long rss = peakRSS(o.self ? 0 : o.pid);
    if (o.self || o.pid > 0) {
        std::printf("peak RSS (VmHWM) of the %s: %ld kB\n", o.self ? "driver with its server" : "service", rss);
    }

    if (o.self) {
        stopServer();
        serving.join();
    }

    bool ok = viaHTTP.stored > 0 && viaHTTP.failed == 0;
    if (o.floor) {
        if (!ctrl) ctrl = openStorage(o, scratch);
        Figures inProcess;
        runFor(o.concurrency, o.duration, inProcess, [&](int, uint64_t i) {
            base::StringReader body(streams[i % streams.size()]);
            return ctrl->Save(body).has_value();
        });
        inProcess.print("floor");
        if (inProcess.stored > 0 && viaHTTP.seconds > 0 && inProcess.seconds > 0) {
            std::printf("http/floor rate: %.2f\n", (static_cast<double>(viaHTTP.stored) / viaHTTP.seconds) /
                                                       (static_cast<double>(inProcess.stored) / inProcess.seconds));
        }
        ok = ok && inProcess.stored > 0 && inProcess.failed == 0;
    }
    db::Close();
    if (!scratch.empty() && o.storage.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }
    std::fflush(stdout);
    // Connection threads of the in-process server may still be winding down.
    _exit(ok ? 0 : 1);
}
