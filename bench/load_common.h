#pragma once
// What the load drivers share: keep-alive HTTP clients over TCP or a Unix socket, closed-loop and paced runs,
// latency figures and the RSS of a process. Header-only: each driver is one binary.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace sv::bench {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Latencies of one phase, in milliseconds.
struct Figures {
    std::mutex mu;
    std::vector<double> latenciesMs;
    uint64_t ok = 0;
    uint64_t failed = 0;
    double seconds = 0;

    std::vector<std::pair<double, double>> trace;  // (start in s since the phase began, latency ms)
    Clock::time_point phaseStart = Clock::now();

    void add(double ms, bool good, Clock::time_point begin = {}) {
        std::lock_guard lock(mu);
        if (good) {
            ++ok;
            latenciesMs.push_back(ms);
        } else {
            ++failed;
        }
        trace.emplace_back(std::chrono::duration<double>(begin - phaseStart).count(), good ? ms : -1);
    }
    double rate() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
    double percentile(double p) {
        if (latenciesMs.empty()) return 0;
        std::sort(latenciesMs.begin(), latenciesMs.end());
        size_t i = static_cast<size_t>(p * static_cast<double>(latenciesMs.size() - 1) + 0.5);
        return latenciesMs[std::min(i, latenciesMs.size() - 1)];
    }
    // A line for people, then one "RESULT" line for scripts: RESULT <phase> rate=.. ok=.. failed=.. p50=.. p99=..
    void print(const char* what, const char* phase) {
        const double p50 = percentile(0.5), p99 = percentile(0.99);
        std::printf("%-10s %llu %s (%.1f/s), failed %llu, p50 %.2f ms, p99 %.2f ms\n", phase,
                    static_cast<unsigned long long>(ok), what, rate(), static_cast<unsigned long long>(failed), p50,
                    p99);
        std::printf("RESULT %s rate=%.1f ok=%llu failed=%llu p50=%.3f p99=%.3f\n", phase, rate(),
                    static_cast<unsigned long long>(ok), static_cast<unsigned long long>(failed), p50, p99);
        std::fflush(stdout);
        // SV_BENCH_TRACE=DIR: every call of the phase as "start-seconds latency-ms" (-1 failed) in DIR/<phase>.txt.
        if (const char* dir = std::getenv("SV_BENCH_TRACE"); dir && *dir) {
            std::sort(trace.begin(), trace.end());
            if (FILE* out = std::fopen((std::string(dir) + "/" + phase + ".txt").c_str(), "w")) {
                for (const auto& [at, ms] : trace) std::fprintf(out, "%.6f %.3f\n", at, ms);
                std::fclose(out);
            }
        }
    }
};

inline Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Runs body on each of n threads, back to back, until the time is up; body(t, i) gives the outcome of one call.
template <typename Body>
void runFor(int n, double secs, Figures& f, Body body) {
    const auto start = Clock::now();
    const auto deadline = start + seconds(secs);
    f.phaseStart = start;
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            uint64_t i = static_cast<uint64_t>(t);
            while (Clock::now() < deadline) {
                const auto begin = Clock::now();
                const bool ok = body(t, i);
                i += static_cast<uint64_t>(n);
                f.add(std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), ok, begin);
            }
        });
    }
    for (auto& th : threads) th.join();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls at a fixed total rate spread over n threads (open loop): call k is due at start + k/rate, whatever the calls
// before it took. A latency counts from the moment the call is made.
template <typename Body>
void runPaced(int n, double secs, double rate, Figures& f, Body body) {
    const auto start = Clock::now();
    const auto deadline = start + seconds(secs);
    const double interval = 1.0 / std::max(rate, 0.001);
    f.phaseStart = start;
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            for (;;) {
                const uint64_t k = next.fetch_add(1);
                const auto due = start + seconds(static_cast<double>(k) * interval);
                if (due >= deadline) return;
                std::this_thread::sleep_until(due);
                const auto begin = Clock::now();
                const bool ok = body(t, k);
                f.add(std::chrono::duration<double, std::milli>(Clock::now() - begin).count(), ok, begin);
            }
        });
    }
    for (auto& th : threads) th.join();
    f.seconds = std::chrono::duration<double>(std::min(Clock::now(), deadline) - start).count();
}

// Where the service listens: "HOST:PORT" or a Unix socket path.
struct Target {
    std::string host, port;  // TCP
    std::string socketPath;  // Unix socket when not empty

    static Target Parse(const std::string& tcp, const std::string& unixPath) {
        Target t;
        if (!unixPath.empty()) {
            t.socketPath = unixPath;
            t.host = "localhost";
            return t;
        }
        const auto colon = tcp.rfind(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "load: the target is HOST:PORT, got %s\n", tcp.c_str());
            std::exit(2);
        }
        t.host = tcp.substr(0, colon);
        t.port = tcp.substr(colon + 1);
        return t;
    }
    std::string String() const { return socketPath.empty() ? host + ":" + port : "unix:" + socketPath; }
};

// A request serialised once: method, path, the token and a body.
inline std::string RawRequest(const std::string& method, const std::string& path, const std::string& host,
                              const std::string& token, const std::string& contentType, const std::string& body) {
    http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, path, 11};
    req.set(http::field::host, host);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    req.body() = body;
    req.prepare_payload();
    std::ostringstream out;
    out << req;
    return out.str();
}

// One keep-alive connection per worker; a broken one is opened again once.
class Poster {
public:
    explicit Poster(Target t) : t_(std::move(t)) {}

    // Sends the serialised request and gives the answer's status, 0 when there is none.
    int Send(const std::string& raw) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            beast::error_code ec;
            if (!open()) return 0;
            if (tcp_) {
                asio::write(*tcp_, asio::buffer(raw), ec);
                if (!ec) readAnswer(*tcp_, ec);
            } else {
                asio::write(*local_, asio::buffer(raw), ec);
                if (!ec) readAnswer(*local_, ec);
            }
            if (ec) {
                reset();  // the server may have closed a kept connection: once more on a new one
                continue;
            }
            const int status = res_.result_int();
            if (!res_.keep_alive()) reset();
            return status;
        }
        return 0;
    }
    const std::string& Body() const { return res_.body(); }

private:
    bool open() {
        if (tcp_ || local_) return true;
        beast::error_code ec;
        buf_.clear();
        if (t_.socketPath.empty()) {
            tcp_ = std::make_unique<asio::ip::tcp::socket>(ioc_);
            asio::ip::tcp::resolver resolver(ioc_);
            auto endpoints = resolver.resolve(t_.host, t_.port, ec);
            if (!ec) asio::connect(*tcp_, endpoints, ec);
            if (!ec) tcp_->set_option(asio::ip::tcp::no_delay(true), ec);
        } else {
            local_ = std::make_unique<asio::local::stream_protocol::socket>(ioc_);
            local_->connect(asio::local::stream_protocol::endpoint(t_.socketPath), ec);
        }
        if (ec) reset();
        return !ec;
    }
    void reset() {
        tcp_.reset();
        local_.reset();
    }
    template <typename Sock>
    void readAnswer(Sock& s, beast::error_code& ec) {
        res_ = {};
        http::read(s, buf_, res_, ec);
    }

    Target t_;
    asio::io_context ioc_;
    std::unique_ptr<asio::ip::tcp::socket> tcp_;
    std::unique_ptr<asio::local::stream_protocol::socket> local_;
    beast::flat_buffer buf_;
    http::response<http::string_body> res_;
};

// Waits until the target accepts a connection; false after about five seconds.
inline bool WaitListening(const Target& t) {
    for (int i = 0; i < 500; ++i) {
        asio::io_context ioc;
        beast::error_code ec;
        if (t.socketPath.empty()) {
            asio::ip::tcp::socket sock(ioc);
            sock.connect({asio::ip::make_address(t.host), static_cast<unsigned short>(std::stoi(t.port))}, ec);
        } else {
            asio::local::stream_protocol::socket sock(ioc);
            sock.connect(asio::local::stream_protocol::endpoint(t.socketPath), ec);
        }
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); 0 when it cannot be read. pid 0 is this process.
inline long StatusKB(int pid, const std::string& key) {
    std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

// The options both drivers take.
struct DriverOptions {
    std::string target;      // host:port of a running service
    std::string socketPath;  // or its Unix socket
    bool self = false;       // an in-process server instead
    std::string token = "load-driver-token";
    std::string apiVersion = "v1";
    int pid = 0;  // the service whose VmHWM is shown
    int concurrency = 4;
    double duration = 5;
    double half = 0;  // seconds at half the measured rate; 0 skips it
    int accounts = 10;
    bool floor = true;
    bool floorFirst = false;
    std::string storage;  // scratch storage root for --self and the floor
};

inline void AddDriverOptions(CLI::App& app, DriverOptions& o) {
    app.add_option("--target", o.target, "HOST:PORT of a running service");
    app.add_option("--unix", o.socketPath, "the Unix socket of a running service");
    app.add_flag("--self", o.self, "an in-process server on a scratch storage root");
    app.add_option("--token", o.token, "the spam filter's token");
    app.add_option("--api-version", o.apiVersion);
    app.add_option("--pid", o.pid, "the service whose peak RSS is shown");
    app.add_option("--concurrency", o.concurrency);
    app.add_option("--duration", o.duration, "seconds at the maximum rate");
    app.add_option("--half", o.half, "seconds at half the measured rate (0: none)");
    app.add_option("--accounts", o.accounts);
    app.add_option("--storage", o.storage, "scratch storage root for --self and the floor");
    app.add_flag("!--no-floor", o.floor, "skip the in-process floor");
    app.add_flag("--floor-first", o.floorFirst, "measure the floor before the service");
}

// Parses the command line without the bench harness's own --benchmark_ flags; --help exits 0, a bad option 2.
inline void ParseDriverOptions(CLI::App& app, DriverOptions& o, int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = argc - 1; i > 0; --i) {
        if (std::string_view(argv[i]).rfind("--benchmark_", 0) != 0) args.emplace_back(argv[i]);
    }
    try {
        app.parse(args);  // CLI11 takes the arguments in reverse
        if (int(o.self) + int(!o.target.empty()) + int(!o.socketPath.empty()) != 1) {
            throw CLI::ValidationError("give exactly one of --target, --unix and --self");
        }
    } catch (const CLI::ParseError& e) {
        std::exit(app.exit(e) == 0 ? 0 : 2);
    }
    o.concurrency = std::max(1, o.concurrency);
    o.accounts = std::max(1, o.accounts);
}

// A closed-loop phase at the maximum rate, printed as `phase`, then with --half one paced at half that rate, printed
// as `halfPhase`; false when a call failed (or none succeeded).
template <typename Body>
bool RunPhases(const DriverOptions& o, const char* what, const char* phase, const char* halfPhase, Figures& full,
               Body call) {
    runFor(o.concurrency, o.duration, full, call);
    full.print(what, phase);
    bool ok = full.ok > 0 && full.failed == 0;
    if (o.half > 0 && full.rate() > 0) {
        Figures half;
        runPaced(o.concurrency, o.half, full.rate() / 2, half, call);
        std::printf("(half load: %.1f/s asked)\n", full.rate() / 2);
        half.print(what, halfPhase);
        ok = ok && half.failed == 0;
    }
    return ok;
}

// The peak RSS of the service (--pid) or, with --self, of the driver with its server; nothing without either.
inline void PrintPeakRSS(const DriverOptions& o) {
    if (!o.self && o.pid <= 0) return;
    const long rss = StatusKB(o.self ? 0 : o.pid, "VmHWM");
    std::printf("peak RSS (VmHWM) of the %s: %ld kB\nRESULT rss peak_kb=%ld\n",
                o.self ? "driver with its server" : "service", rss, rss);
}

inline void PrintRatio(const Figures& viaHTTP, const Figures& floor) {
    if (floor.rate() <= 0) return;
    const double r = viaHTTP.rate() / floor.rate();
    std::printf("http/floor rate: %.2f\nRESULT ratio http_floor=%.3f\n", r, r);
}

}  // namespace sv::bench
