// The profiling routes: what a C++ process can tell of itself, root only, never counted in the statistics.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "apiserver/api_http_server.h"
#include "base/file.h"
#include "base/json/writer.h"
#include "base/path.h"

namespace sv::apiserver {

namespace {

constexpr std::string_view kUnavailable[] = {"profile", "trace", "symbol", "threadcreate", "mutex", "block", "tasks"};

void text(Response& w, int status, std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
    w.SetHeader("Content-Type", type);
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    (void)w.Write(body);
}

// A "Name:   value kB" line of /proc/self/status, as a number (kB counted in bytes).
int64_t statusValue(const std::string& status, std::string_view name) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so a name that merely begins another field's name does
        // not take that field's line.
        if (line.rfind(std::string(name) + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        int64_t v = 0;
        std::string unit;
        fields >> v >> unit;
        // The unit decides: "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616, while "Threads:   5"
        // has no unit and gives 5. A value that is not a number gives 0.
        return unit == "kB" ? v * 1024 : v;
    }
    return 0;
}

int64_t openFds() {
    int64_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        // Taken off only inside this branch, so a directory that cannot be opened gives 0 and not
        // -1.
        --n;  // the directory's own descriptor
    }
    return n;
}

void index(Response& w, Request&) {
    text(w, 200,
         "profiles of this process:\n"
         "  cmdline   the command line, arguments separated by NUL bytes\n"
         "  heap      malloc statistics (malloc_info XML)\n"
         "  allocs    malloc statistics (malloc_info XML)\n"
         "not available here: profile, trace, symbol, threadcreate, mutex, block, tasks\n"
         "process variables: /vars\n");
}

void cmdline(Response& w, Request&) {
    std::string args = base::ReadFile("/proc/self/cmdline").value_or("");
    // The last argument ends in NUL as well, and that one is dropped: "a\0b\0" is sent as "a\0b".
    // The inner NUL stays because the body goes by length.
    if (!args.empty() && args.back() == '\0') args.pop_back();
    text(w, 200, args);
}

void mallocInfo(Response& w, Request&) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = ::open_memstream(&buf, &size);
    if (!f) {
        text(w, 500, "cannot collect malloc statistics\n");
        return;
    }
    ::malloc_info(0, f);
    // The stream sets buf and size when it is flushed or closed, so the close comes before they
    // are read. The buffer is then this function's to free.
    std::fclose(f);
    std::string xml(buf, size);
    std::free(buf);
    text(w, 200, xml, "application/xml; charset=utf-8");
}

void unavailable(Response& w, std::string_view name) { text(w, 501, std::string(name) + " profile is not available"); }

// The 301 to the URI as received with "/" after it, its path cleaned as redirects are.
void redirectToIndex(Response& w, Request& r) {
    std::string url = r.target + "/";
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
        query = url.substr(q);
        url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = base::CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
    w.SetHeader("Location", url);
    if (r.method == "GET" || r.method == "HEAD") w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (r.method == "GET") (void)w.Write("<a href=\"" + url + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void setupHttpPprofEndpoints(Router& router, APIHTTPServer& s) {
    // Root only, as a route's identity and root steps; a refusal is its status alone.
    auto rootOnly = [&s](HttpHandler h) -> HttpHandler {
        // The handler keeps a reference to s, so the server has to outlive the router.
        return [&s, h = std::move(h)](Response& w, Request& r) {
            // propagateAccountName runs first, as in the route table, and the first step with an
            // error ends the request before h.
            for (auto step : {&APIHTTPServer::propagateAccountName, &APIHTTPServer::isRoot}) {
                if (auto res = (s.*step)(w, r); res.err) {
                    w.WriteHeader(res.status);
                    return;
                }
            }
            h(w, r);
        };
    };
    const auto any = Router::kAnyMethod;
    router.Handle(any, "/pprof", rootOnly(redirectToIndex));
    // The rest of the path may be empty or unknown: "/pprof/" and "/pprof/other" both give the
    // index. The named routes below are static segments and are tried first.
    router.Handle(any, "/pprof/*", rootOnly(index));
    router.Handle(any, "/pprof/cmdline", rootOnly(cmdline));
    router.Handle(any, "/pprof/heap", rootOnly(mallocInfo));
    router.Handle(any, "/pprof/allocs", rootOnly(mallocInfo));
    for (auto name : kUnavailable) {
        router.Handle(any, "/pprof/" + std::string(name),
                      rootOnly([name](Response& w, Request&) { unavailable(w, name); }));
    }
    router.Handle(any, "/vars", rootOnly([&s](Response& w, Request&) {
                      // One read serves both VmRSS and Threads; if it fails, the text is empty and
                      // both are reported as 0.
                      const std::string status = base::ReadFile("/proc/self/status").value_or("");
                      base::json::Value v = base::json::Value::object();
                      v["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - s.Started())
                                                .count();
                      v["rss_bytes"] = statusValue(status, "VmRSS");
                      v["threads"] = statusValue(status, "Threads");
                      v["open_fds"] = openFds();
                      v["requests_served"] = s.RequestsServed();
                      text(w, 200, base::json::EncodeIndent(v).value_or("{}"), "application/json; charset=utf-8");
                  }));
}

}  // namespace sv::apiserver
