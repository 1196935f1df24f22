#pragma once
// An HTTP/1.1 client (libcurl underneath, one connection per request) that reaches TCP peers or a Unix-domain
// socket, bounded by a context. Failures read like the service's peers have always seen them:
//   Post "http://unix/learnham": dial unix /run/x.sock: connect: no such file or directory
//   Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused
//   Post "https://host/api": context deadline exceeded
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sv::base {

// Header fields in order; names compare without regard to case.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

    // The first value of the name, "" when absent.
    std::string Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every field of the name with one.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);

    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};  // absolute http or https URL; with unixSocket its host names only the Host header
    Headers headers{};
    std::string body{};
    // When set, the body is this file's content, streamed (body is ignored). An unreadable file fails the
    // request with `open /path: ...`.
    std::string bodyFile{};
    // Connect to this Unix-domain socket instead of the URL's host (never through a proxy).
    std::string unixSocket{};
    // A limit of the request's own beside the context's, covering connect, send and the whole answer; 0: none.
    // Expiry reads "context deadline exceeded (Client.Timeout exceeded while awaiting headers)".
    Clock::duration timeout{0};
};

struct HttpResponse {
    int status = 0;
    Headers headers{};
    std::string body{};
};

// No redirects are followed; certificates are checked; no "Expect: 100-continue"; no default Accept or
// Content-Type. The error's chain carries ErrCanceled()/ErrDeadlineExceeded() when the context ended the request,
// and Errno(...) for a failed connect.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    [[nodiscard]] virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
};

// "Get", "Post", "Put", "Delete": the method as the error texts print it.
std::string MethodTitle(std::string_view method);

// Why a request URL would not parse, as the error texts print it: a control character or a broken %-escape.
// None for a URL that passes.
std::optional<Error> CheckURL(const std::string& url);

}  // namespace sv::base
