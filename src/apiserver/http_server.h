#pragma once
// The HTTP/1.1 server under the API: Boost.Beast over Asio sockets, one thread (with a small stack) per
// connection, since handlers block on SQLite, child processes and peers. Until a TCP connection has carried the
// spam filter's token (Request::liftTimeLimits), each request head must be complete within 10 s of the accept or
// of the end of the previous answer, and an answer that makes no progress for 10 s closes the connection; after
// that no read, write or idle time limits. On the socket only root has none: another user's answer that makes
// no progress for 60 s closes the connection. The answers to malformed requests, keep-alive, "Expect:
// 100-continue" and the drain at shutdown follow the clients' expectations of the service's original server.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apiserver/listener.h"
#include "apiserver/request.h"
#include "apiserver/response.h"
#include "base/context.h"
#include "base/error.h"

namespace sv::apiserver {

using HttpHandler = std::function<void(Response&, Request&)>;

enum class ConnState { New, Active, Idle, Hijacked, Closed };
// Called on the connection's own thread; Closed comes before the socket is closed.
using ConnStateHook = std::function<void(const std::string& remoteAddr, ConnState state)>;

// "http: Server closed": what Serve and ListenAndServe return once Shutdown has begun.
const base::Error& ErrServerClosed();

// The request line and the header fields together may take this many bytes.
inline constexpr size_t kMaxHeaderBytes = (size_t{1} << 20) + 4096;
// A head with more header lines is answered 431 before the lines are kept.
inline constexpr size_t kMaxHeaderLines = 1000;
// At most this much of a body that the handler left unread is read away to keep the connection.
inline constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;
// The connection's read buffer holds at most this much: a head, or a chunk line, extension or trailer that does
// not fit, is refused (431 for a head, 400 otherwise) and the connection closed.
inline constexpr size_t kMaxReadBuffer = kMaxHeaderBytes + 4096;
// Answers being written on one user's socket connections (root's aside) hold at most this many bytes together;
// one answer always goes out, one more beyond the bound is refused with 503.
inline constexpr uint64_t kMaxUnwrittenAnswerBytes = uint64_t{64} << 20;
// Requests of one user on the socket (root's aside) handled at once; the others wait for their turn.
inline constexpr int kMaxHandlersPerUser = 2;

class HttpServer {
public:
    explicit HttpServer(HttpHandler handler, ConnStateHook hook = {});
    // Connections still open keep what they need; they are never waited for here.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Accepts and serves until the listener fails (its error) or Shutdown begins (ErrServerClosed).
    [[nodiscard]] base::Status Serve(std::unique_ptr<Listener> listener);
    // ListenTCP, then Serve; ErrServerClosed at once after Shutdown.
    [[nodiscard]] base::Status ListenAndServe(std::string_view address);
    // Closes the listeners and the idle connections, lets the open requests finish (their answers carry
    // "Connection: close") and waits until no connection is left or the deadline passes
    // (base::ErrDeadlineExceeded()); connections open then are left as they are.
    [[nodiscard]] base::Status Shutdown(base::Clock::time_point deadline);

    // At most this many connections at once (0: no cap). One beyond it that is not privileged is closed at once
    // after accept, with one warning a minute at most, except a TCP connection whose first head, complete within
    // 1 s, carries the token (SetTokenCheck): that one is served. Connections already served are never closed
    // for it.
    void SetConnectionCap(size_t cap);
    // Whether an "Authorization" value carries the spam filter's token; none set: no connection beyond the cap.
    void SetTokenCheck(std::function<bool(std::string_view authorization)> check);

    bool ShuttingDown() const;
    // Requests read and answered so far.
    uint64_t RequestsServed() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sv::apiserver
