/*
 * Opens listening sockets, TCP or Unix, and hands out their connections through a wait that
 * another thread can end. ListenUnix and ListenTCP each resolve, bind and listen on a descriptor,
 * then pass it to an FdListener, which owns it from then on. Accept polls that descriptor together
 * with an eventfd; Close sets a flag and writes to the eventfd, so the waiting thread wakes, sees
 * the flag and leaves. Failures on the way carry the errno, saved before cleanup can overwrite it.
 * UnixSocketServer probes a path by connecting to it, without touching the file.
 */
#include "apiserver/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace sv::apiserver {

namespace {

std::string formatAddr(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        // A dual-stack socket reports IPv4 peers as ::ffff:10.0.0.1. The last four of the 16 bytes
        // are the IPv4 address, so such a peer reads the same as on a plain IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
            return std::string(buf) + ":" + std::to_string(ntohs(a.sin6_port));
        }
        ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
        // Appended rather than `"[" + std::string(buf)`: g++ 12 at -O2 sees a false overlap in that operator+'s
        // insert at the front (-Wrestrict, GCC bug 105651).
        std::string out = "[";
        out.append(buf).append("]:").append(std::to_string(ntohs(a.sin6_port)));
        return out;
    }
    return "";
}

// The errno comes in as an argument because callers close descriptors before or while building the
// error.
base::Error listenError(std::string_view net, std::string_view addr, std::string_view op, int err) {
    return base::Wrap(base::Errno(err), "listen {} {}: {}", net, addr, op);
}

}  // namespace

// Judges by the errno that Accept wrapped into its error. EPERM is in the list because Linux
// returns it when firewall rules forbid a connection, which concerns that one connection and not
// the listener.
bool IsTemporaryAcceptError(const base::Error& err) {
    int e = base::ErrnoOf(err);
    return e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS ||
           e == ENOMEM || e == EPROTO || e == EPERM;
}

const base::Error& ErrListenerClosed() {
    static const base::Error e("use of closed network connection");
    return e;
}

// Takes ownership of fd, which must already be listening. The eventfd is non-blocking, so the
// write in Close cannot hang.
FdListener::FdListener(int fd, int family, std::string addr)
    : fd_(fd), family_(family), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), addr_(std::move(addr)) {}

FdListener::~FdListener() {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

// Loops until it has a connection, a real failure or a closed listener; interrupted waits and
// connections gone before accept4 just start another round.
base::Result<AcceptedConn> FdListener::Accept() {
    for (;;) {
        if (closed_.load()) return base::Fail(ErrListenerClosed());
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int n = ::poll(p, wake_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Fail(base::SyscallError("poll", errno));
        }
        // Checked again after the wait, since Close may have caused the wake-up; a connection that
        // arrived at the same moment is then not taken.
        if (closed_.load()) return base::Fail(ErrListenerClosed());
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EINTR) continue;
            return base::Fail(base::Wrap(base::Errno(err), "accept {}", addr_));
        }
        // Connections are served with blocking reads and writes.
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // The descriptor now belongs to the caller. The fields privileged and uid keep their
        // defaults here.
        AcceptedConn c;
        c.fd = fd;
        c.family = family_;
        if (family_ != AF_UNIX) c.remoteAddr = formatAddr(ss);
        return c;
    }
}

// Only the first call writes. The flag is set before the write, so a thread woken by it finds the
// flag set, and as nobody reads the eventfd it stays readable for later polls too. The listening
// descriptor stays open until the destructor, so a thread still in Accept never polls a number
// reused for another file.
void FdListener::Close() {
    if (closed_.exchange(true)) return;
    if (wake_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

namespace {

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode of the socket file just bound as name in dirFd, set on the file itself: through an O_PATH descriptor of
// it (fchmod refuses those, its /proc link does not), so no name that could be swapped meanwhile is followed.
int setSocketMode(int dirFd, const std::string& name, mode_t mode) {
    base::UniqueFd file(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return errno;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return errno;
    // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, so this check is
    // what turns away a link or other file put in the socket's place.
    if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
    const std::string proc = "/proc/self/fd/" + std::to_string(file.get());
    if (::chmod(proc.c_str(), mode) != 0) return errno;
    return 0;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, std::optional<mode_t> mode, int dirFd) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed structure supplies the terminating NUL, so a path must be at least one byte
    // shorter than sun_path.
    if (path.empty() || path.size() >= sizeof a.sun_path) return base::Fail(listenError("unix", path, "bind", EINVAL));
    base::UniqueFd ownDir;
    // A mode needs the directory's descriptor to find the new file again; without a mode or a
    // given dirFd the socket is bound by its plain path.
    if (dirFd < 0 && mode) {
        const size_t slash = path.rfind('/');
        // "/run/x/a.sock" gives "/run/x", "/a.sock" gives "/", and "a.sock" gives ".".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        ownDir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!ownDir) return base::Fail(listenError("unix", path, "open " + dir, errno));
        dirFd = ownDir.get();
    }
    const std::string name = baseName(path);
    // Bound through the directory's descriptor where /proc gives one short enough: the directory checked is the one
    // the socket lands in, whatever happens to the names above it.
    std::string bindPath = dirFd >= 0 ? "/proc/self/fd/" + std::to_string(dirFd) + "/" + name : path;
    // With descriptor 7 and the name "a.sock" the bind path is "/proc/self/fd/7/a.sock", 22 bytes.
    // A long name may not fit behind that prefix although path itself does, as checked above.
    if (bindPath.size() >= sizeof a.sun_path || ::access("/proc/self/fd", F_OK) != 0) bindPath = path;
    std::memcpy(a.sun_path, bindPath.data(), bindPath.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Fail(listenError("unix", path, "socket", errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(listenError("unix", path, "bind", err));
    }
    // Done between bind and listen: until listen is called connects are refused, so no client gets
    // in under the mode the umask left. On failure the file is unlinked, because closing a bound
    // socket does not remove it.
    if (mode) {
        if (const int err = setSocketMode(dirFd, name, *mode); err != 0) {
            ::unlinkat(dirFd, name.c_str(), 0);
            ::close(fd);
            return base::Fail(listenError("unix", path, "chmod", err));
        }
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(listenError("unix", path, "listen", err));
    }
    return std::unique_ptr<Listener>(std::make_unique<FdListener>(fd, AF_UNIX, path));
}

base::Result<std::optional<pid_t>> UnixSocketServer(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // No socket can be bound at such a path, so the answer is "no server" and not an error.
    if (path.empty() || path.size() >= sizeof a.sun_path) return std::optional<pid_t>{};
    std::memcpy(a.sun_path, path.data(), path.size());
    // Non-blocking: a live server whose backlog is full answers EAGAIN instead of holding the start.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(base::PathError("dial unix", path, errno));
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Saved at once, as close may change errno.
    const int err = rc == 0 ? 0 : errno;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (rc == 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred.pid = 0;
    ::close(fd);
    if (rc == 0) return std::optional<pid_t>(cred.pid);
    // A full backlog proves a live listener, but without a connection there are no peer
    // credentials, hence pid 0.
    if (err == EAGAIN) return std::optional<pid_t>(0);
    if (err == ECONNREFUSED || err == ENOENT || err == ENOTSOCK) return std::optional<pid_t>{};
    // Anything else, such as EACCES, leaves open whether a server is there, so it is reported as
    // an error and not as a stale socket.
    return base::Fail(base::PathError("dial unix", path, err));
}

// Splits at the last colon. "[::1]:80" has ']' at 4 and the colon at 5, giving "::1" and "80"; a
// bare "::1" leaves ":" as host and is refused. The port may be empty and is not checked to be a
// number.
base::Result<HostPort> SplitHostPort(std::string_view address) {
    auto fail = [&](std::string_view why) { return base::Fail(base::Errorf("address {}: {}", address, why)); };
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    HostPort hp;
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        // The port's colon must directly follow the bracket. In "[::1]" the last colon lies
        // inside, and ']' ends the text, so the port is missing.
        if (close + 1 != colon)
            return fail(close + 1 == address.size() ? "missing port in address" : "too many colons in address");
        hp.host = std::string(address.substr(1, close - 1));
    } else {
        hp.host = std::string(address.substr(0, colon));
        if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    hp.port = std::string(address.substr(colon + 1));
    return hp;
}

base::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
    std::string addr = address.empty() ? ":80" : std::string(address);
    auto hp = SplitHostPort(addr);
    if (!hp) return base::Fail(base::Wrap(hp.error(), "listen tcp {}", addr));

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    // An empty host with AI_PASSIVE yields the IPv6 wildcard address, which serves IPv4 as well
    // once IPV6_V6ONLY is off.
    hints.ai_family = hp->host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    // An empty port becomes "0", which lets the kernel choose a free one.
    int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.empty() ? "0" : hp->port.c_str(),
                           &hints, &res);
    if (rc != 0 && hp->host.empty()) {
        // No IPv6 here: every IPv4 address.
        hints.ai_family = AF_INET;
        rc = ::getaddrinfo(nullptr, hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
    }
    if (rc != 0) return base::Fail(base::Errorf("listen tcp {}: lookup {}: {}", addr, hp->host, gai_strerror(rc)));

    // As the original listener: the first IPv4 address of a name, else its first address.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            pick = ai;
            break;
        }
    }
    int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        ::freeaddrinfo(res);
        return base::Fail(listenError("tcp", addr, "socket", err));
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6 && hp->host.empty())
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // Copied because pick points into the list that freeaddrinfo releases before the listener is
    // built.
    const int family = pick->ai_family;
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
        int err = errno;
        ::freeaddrinfo(res);
        ::close(fd);
        return base::Fail(listenError("tcp", addr, "bind", err));
    }
    ::freeaddrinfo(res);
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return base::Fail(listenError("tcp", addr, "listen", err));
    }
    // Asks the socket for its address, so that Addr() shows the port actually bound when port 0
    // was requested.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return std::unique_ptr<Listener>(std::make_unique<FdListener>(fd, family, formatAddr(ss)));
}

}  // namespace sv::apiserver
