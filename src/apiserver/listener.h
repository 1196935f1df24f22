#pragma once
// Listening sockets whose Accept can be ended from another thread.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::apiserver {

// "use of closed network connection": Accept after (or during) Close.
const base::Error& ErrListenerClosed();

// Accept failures that pass (too many open files, an aborted handshake): serving goes on after a pause.
bool IsTemporaryAcceptError(const base::Error& err);

struct AcceptedConn {
    int fd = -1;  // owned by the receiver
    int family = 0;
    std::string remoteAddr;  // "ip:port" over TCP, "" on a Unix socket
    // Root's on the socket: served beyond the cap on all connections.
    bool privileged = false;
    // The peer's uid on the socket, -1 over TCP: its unwritten answers are bounded together.
    int64_t uid = -1;
};

class Listener {
public:
    virtual ~Listener() = default;
    // The next connection, waiting for it; ErrListenerClosed once Close was called.
    [[nodiscard]] virtual base::Result<AcceptedConn> Accept() = 0;
    // Ends a waiting Accept; safe from any thread, any number of times.
    virtual void Close() = 0;
    virtual std::string Addr() const = 0;
};

// A listener over a bound and listening socket that it owns.
class FdListener : public Listener {
public:
    FdListener(int fd, int family, std::string addr);
    ~FdListener() override;
    base::Result<AcceptedConn> Accept() override;
    void Close() override;
    std::string Addr() const override { return addr_; }

private:
    int fd_;
    int family_;
    int wake_;
    std::string addr_;
    std::atomic<bool> closed_{false};
};

// "listen unix <path>: bind: address already in use" and the like. With a mode, the socket file gets it exactly,
// through a descriptor of the file itself (never by its name); dirFd, when given, is the directory of path, opened
// by the caller, and the socket is bound in that very directory.
[[nodiscard]] base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path,
                                                                 std::optional<mode_t> mode = std::nullopt,
                                                                 int dirFd = -1);
// Whether a server answers at the Unix socket path: the pid it listens from (0 when the kernel does not say), or
// nullopt for a stale socket (connection refused), a missing path or a file that is no socket.
[[nodiscard]] base::Result<std::optional<pid_t>> UnixSocketServer(const std::string& path);
// host:port; an empty host listens on every local address (IPv6 and IPv4 at once), "" is ":80". SO_REUSEADDR.
[[nodiscard]] base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

struct HostPort {
    std::string host;
    std::string port;
};
// "[::1]:80" and "h:80"; "missing port in address", "too many colons in address" and the like otherwise.
[[nodiscard]] base::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace sv::apiserver
