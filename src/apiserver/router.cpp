/*
 * Keeps the routes as a tree of path segments and leads a request to its handler. Handle adds the
 * nodes; Find walks them with backtracking and collects the parameters; dispatch runs what Find
 * returns or answers 404 or 405. ServeHTTP enters through entry_, which is dispatch wrapped in the
 * middlewares, so they also surround requests that match no route. The tree is read at request
 * time, so routes may be added after Use.
 */
#include "apiserver/router.h"

#include <stdexcept>

#include "apiserver/middlewares.h"

namespace sv::apiserver {

namespace {

// The segments after the leading "/": "/" gives {""}, "/a/" gives {"a", ""}.
std::vector<std::string_view> segments(std::string_view path) {
    // The views point into path, which Find relies on to compute an offset. The path must start
    // with "/", as both callers check.
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

constexpr std::string_view kMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                         "PATCH",   "POST",   "PUT", "TRACE"};

}  // namespace

// A node without endpoints is only a step on the way to longer routes. It has one parameter child
// at most, so the routes through it share one parameter name.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::string paramName;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> wildcard;
    std::map<std::string, HttpHandler, std::less<>> endpoints;
    std::string pattern;
};

void NotFound(Response& w) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.DelHeader("Content-Length");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
}

Router::Router() : root_(std::make_unique<Node>()) {
    entry_ = [this](Response& w, Request& r) { dispatch(w, r); };
}

// Defaulted here because Node is incomplete in the header and unique_ptr needs the whole type to
// delete it.
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, HttpHandler handler) {
    if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route pattern must begin with '/'");
    auto segs = segments(pattern);
    Node* n = root_.get();
    for (size_t i = 0; i < segs.size(); ++i) {
        std::string_view s = segs[i];
        if (s == "*") {
            if (i + 1 != segs.size()) throw std::logic_error("'*' must be the last segment of a route pattern");
            if (!n->wildcard) n->wildcard = std::make_unique<Node>();
            n = n->wildcard.get();
        } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
            std::string name(s.substr(1, s.size() - 2));
            if (!n->param) {
                n->param = std::make_unique<Node>();
                n->paramName = name;
            } else if (n->paramName != name) {
                throw std::logic_error("route parameter {" + name + "} conflicts with {" + n->paramName + "}");
            }
            n = n->param.get();
        } else {
            auto it = n->statics.find(s);
            if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
            n = it->second.get();
        }
    }
    n->pattern = std::string(pattern);
    // The same method and pattern given again replaces the earlier handler without an error.
    n->endpoints[std::string(method)] = std::move(handler);
}

void Router::Use(Middleware m) {
    middlewares_.push_back(std::move(m));
    // The chain is built anew from dispatch at each Use: after A and then B it is A(B(dispatch)).
    // A middleware is thus called again for each later Use and has to allow that.
    HttpHandler h = [this](Response& w, Request& r) { dispatch(w, r); };
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    entry_ = std::move(h);
}

Router::Match Router::Find(std::string_view method, std::string_view rawPath) const {
    Match out;
    if (rawPath.empty()) rawPath = "/";
    if (rawPath.front() != '/') return out;
    const auto segs = segments(rawPath);

    auto endpoint = [&](const Node& n) {
        if (n.endpoints.empty()) return false;
        auto it = n.endpoints.find(method);
        if (it == n.endpoints.end()) it = n.endpoints.find(kAnyMethod);
        if (it == n.endpoints.end()) {
            // Only noted, as a later branch may still have the method; the flag is cleared at the
            // end if one does.
            out.methodNotAllowed = true;
            return false;
        }
        out.handler = &it->second;
        return true;
    };
    std::function<bool(const Node&, size_t)> walk = [&](const Node& n, size_t i) -> bool {
        if (i == segs.size()) return endpoint(n);
        // With "/accounts/settings/default" and "/accounts/{accountName}/emails" registered,
        // "/accounts/settings/emails" first enters the static "settings", finds no "emails" there,
        // and comes back to take "settings" as {accountName}.
        if (auto it = n.statics.find(segs[i]); it != n.statics.end() && walk(*it->second, i + 1)) return true;
        // A parameter takes one or more characters: "/a//b" matches no "/a/{x}/b".
        if (n.param && !segs[i].empty()) {
            out.params.emplace_back(n.paramName, std::string(segs[i]));
            if (walk(*n.param, i + 1)) return true;
            out.params.pop_back();
        }
        if (n.wildcard) {
            // For "/pprof/a/b" the segment "a" lies at offset 7, so "*" gets "a/b". "/pprof/"
            // gives an empty "*", while "/pprof" has no segment left for it.
            size_t offset = static_cast<size_t>(segs[i].data() - rawPath.data());
            out.params.emplace_back("*", std::string(rawPath.substr(offset)));
            if (endpoint(*n.wildcard)) return true;
            out.params.pop_back();
        }
        return false;
    };
    if (!walk(*root_, 0)) out.handler = nullptr;
    if (out.handler) out.methodNotAllowed = false;
    return out;
}

void Router::dispatch(Response& w, Request& r) const {
    auto m = Find(r.method, r.rawPath);
    if (m.handler) {
        r.params = std::move(m.params);
        (*m.handler)(w, r);
    } else if (m.methodNotAllowed) {
        w.WriteHeader(405);
    } else {
        NotFound(w);
    }
}

void Router::ServeHTTP(Response& w, Request& r) const {
    r.headers.Del(kCallerHeader);
    entry_(w, r);
}

void Router::Walk(const std::function<void(std::string_view, std::string_view)>& fn) const {
    std::function<void(const Node&)> visit = [&](const Node& n) {
        for (const auto& [method, h] : n.endpoints) {
            if (method == kAnyMethod) {
                // A route for any method is listed once per name in kMethods, though Find accepts
                // it for a method outside that list too.
                for (auto m : kMethods) fn(m, n.pattern);
            } else {
                fn(method, n.pattern);
            }
        }
        for (const auto& [seg, child] : n.statics) visit(*child);
        if (n.param) visit(*n.param);
        if (n.wildcard) visit(*n.wildcard);
    };
    visit(*root_);
}

}  // namespace sv::apiserver
