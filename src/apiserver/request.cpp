/*
 * Splits a request target into host, path and query, and builds in-memory requests from one.
 * ParseRequestTarget decodes the path only and leaves the query raw; Make runs it and moves the
 * parts into a Request. Param reads the route parameters that Router::dispatch stores in params,
 * so the names of a route are found there only after routing.
 */
#include "apiserver/request.h"

#include <stdexcept>

#include "base/cut_text.h"
#include "base/query.h"

namespace sv::apiserver {

std::string Logged(std::string_view text) { return base::CutText(text, kMaxLoggedBytes); }

namespace {

// Param returns a reference, so a missing name needs a string that outlives the call.
const std::string kEmpty;

bool isSchemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

base::Error badTarget() { return base::Error("invalid URI for request"); }

}  // namespace

base::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
    RequestTarget t;
    if (target == "*") {
        t.rawPath = t.path = "*";
        return t;
    }
    std::string_view rest = target;
    if (rest.empty()) return base::Fail(badTarget());
    if (rest.front() != '/') {
        // Absolute form: scheme "://" authority, then the path.
        size_t i = 0;
        while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
        if (i == 0 || rest.substr(i, 3) != "://") return base::Fail(badTarget());
        rest.remove_prefix(i + 3);
        size_t end = rest.find_first_of("/?");
        t.host = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    std::string_view path = rest;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        path = rest.substr(0, q);
        t.rawQuery = std::string(rest.substr(q + 1));
    }
    SV_ASSIGN_OR_RETURN(auto decoded, base::PathUnescape(path));
    t.rawPath = std::string(path);
    t.path = std::move(decoded);
    return t;
}

const std::string& Request::Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return kEmpty;
}

Request Request::Make(std::string method, std::string target, Headers headers, std::string body) {
    auto t = ParseRequestTarget(target);
    if (!t) throw std::invalid_argument("bad request target: " + target);
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.rawPath = std::move(t->rawPath);
    r.path = std::move(t->path);
    r.rawQuery = std::move(t->rawQuery);
    // A host in the target wins over the Host header, which has to be read before headers is moved
    // from below.
    r.host = t->host.empty() ? headers.Get("Host") : t->host;
    r.headers = std::move(headers);
    r.ownedBody = std::make_shared<base::StringReader>(std::move(body));
    r.body = r.ownedBody.get();
    return r;
}

}  // namespace sv::apiserver
