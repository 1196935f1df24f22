#pragma once
// One HTTP request as the router, the steps and the handlers see it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiserver/headers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"

namespace sv::apiserver {

// What a log line or an error report keeps of a text from a request (its URI, a header, a name in its path): a
// refused request costs a few KiB of log, however long the text.
inline constexpr size_t kMaxLoggedBytes = 4096;
// The text cut to kMaxLoggedBytes with its length noted (base::CutText).
std::string Logged(std::string_view text);
// An error text that request values went into: the whole text is kept to this many bytes.
inline constexpr size_t kMaxLoggedErrorBytes = 4 * kMaxLoggedBytes;

// The parts of a request target: the path with its escapes as received, the same decoded, and the raw query.
struct RequestTarget {
    std::string rawPath;
    std::string path;
    std::string rawQuery;
    std::string host;  // only from an absolute target ("http://host/...")
};

// "/a%20b?x=1", "*" and "http://host/a" are targets; anything else, or a path with a bad %-escape, is refused.
[[nodiscard]] base::Result<RequestTarget> ParseRequestTarget(std::string_view target);

struct Request {
    std::string method;
    std::string target;  // the request URI as received
    std::string rawPath;
    std::string path;
    std::string rawQuery;
    std::string host;
    int versionMajor = 1;
    int versionMinor = 1;
    Headers headers;
    // The connection's registry key on the Unix socket, "ip:port" over TCP.
    std::string remoteAddr;
    // Ends when the client goes away while the request is served.
    base::Context ctx;
    // The token step calls it when the request carried the spam filter's token: the connection has no time limits
    // from then on. Empty for requests made in memory.
    std::function<void()> liftTimeLimits;
    // Never null; reads the body as it arrives.
    base::Reader* body = nullptr;
    // Path parameters of the matched route, values as they stand in the raw path.
    std::vector<std::pair<std::string, std::string>> params;

    const std::string& Param(std::string_view name) const;

    // A request with an in-memory body (tests, the load driver's floor); the target must parse.
    static Request Make(std::string method, std::string target, Headers headers = {}, std::string body = {});

    std::shared_ptr<base::Reader> ownedBody;
};

}  // namespace sv::apiserver
