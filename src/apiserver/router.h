#pragma once
// Routes by method and path pattern: "{name}" takes one path segment, a last segment "*" takes the rest. A static
// segment is tried before a parameter and a parameter before "*", going back to the next choice when the rest of
// the path does not match. Paths are matched as received, so parameters keep their %-escapes.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiserver/http_server.h"

namespace sv::apiserver {

// Wraps the next handler.
using Middleware = std::function<HttpHandler(HttpHandler next)>;

// The plain-text not-found answer: 404, "404 page not found\n".
void NotFound(Response& w);

class Router {
public:
    // Every method of the table of the route walk.
    static constexpr std::string_view kAnyMethod = "*";

    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Throws std::logic_error for a pattern that does not start with "/", a "*" before the last segment, or
    // another parameter name at a place that has one.
    void Handle(std::string_view method, std::string_view pattern, HttpHandler handler);
    // Runs around every request, routed or not; the first added is the outermost.
    void Use(Middleware m);

    // What the path leads to: the handler and its parameters, or no handler and whether only the method differed.
    struct Match {
        const HttpHandler* handler = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        bool methodNotAllowed = false;
    };
    Match Find(std::string_view method, std::string_view rawPath) const;

    // Removes the client's caller header, then runs the middlewares and the route: 404 when no route has the
    // path, 405 (empty) when none has the method.
    void ServeHTTP(Response& w, Request& r) const;

    // Each method of each route, in the tree's order: static segments sorted, then the parameter, then "*".
    void Walk(const std::function<void(std::string_view method, std::string_view pattern)>& fn) const;

private:
    struct Node;
    void dispatch(Response& w, Request& r) const;
    std::unique_ptr<Node> root_;
    std::vector<Middleware> middlewares_;
    HttpHandler entry_;
};

}  // namespace sv::apiserver
