/*
 * Connects in the constructor, then writes exactly the bytes given and reads replies back through
 * one carry-over buffer. Reads go through readSome, which waits with poll before it receives; fill
 * appends what came to pending_, and ReadResponse cuts one response off its front, so several
 * answers arriving in one read come out one per call. ReadAll and ClosedByServer look at the same
 * buffer first, so bytes left by an earlier call are neither lost nor mistaken for silence.
 * Failures to connect or send throw, while a read that ends or times out is reported in the return
 * value.
 */
#pragma once
// A client that speaks HTTP byte for byte over TCP or a Unix socket, for tests of what goes over the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace sv::apiserver::testing {

struct RawResponse {
    std::string statusLine;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Takes the three digits after "HTTP/1.1 ", which is nine characters long: "HTTP/1.1 404 Not
    // Found" gives 404. A status line without a number there makes stoi or substr throw.
    int Status() const { return std::stoi(statusLine.substr(9, 3)); }
    // The lookup is exact, so the name must be given in lower case, as ReadResponse stores it.
    bool Has(const std::string& name) const { return headers.contains(name); }
};

class RawClient {
public:
    // "127.0.0.1:port" or a socket path.
    explicit RawClient(const std::string& addr) {
        // A leading slash selects the Unix socket; anything else is split at its last colon into
        // an IPv4 address and a port.
        if (!addr.empty() && addr.front() == '/') {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The struct starts zeroed and the copy stops one byte short, so the path stays
            // zero-terminated.
            std::strncpy(a.sun_path, addr.c_str(), sizeof a.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        } else {
            auto colon = addr.rfind(':');
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
            ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        }
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void Send(std::string_view data) {
        // send may take only part of the data, so the loop drops what was accepted and offers the
        // rest. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
        // would end the test process.
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Ends only the sending side: the server sees end of input, and its answer can still be read.
    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // The -1 makes a second Close, such as the destructor's after an explicit one, do nothing.
        fd_ = -1;
    }

    // Everything up to the server's close, or what came within the timeout.
    std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::string out = std::move(pending_);
        pending_.clear();
        char buf[65536];
        // The timeout applies to each wait, not to the whole call, so a server that keeps sending
        // can hold this longer than one timeout.
        while (auto n = readSome(buf, sizeof buf, timeout)) {
            if (*n == 0) break;
            out.append(buf, *n);
        }
        return out;
    }
    // True when the server closed the connection within the timeout (nothing else arrived).
    bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        if (!pending_.empty()) return false;
        char c;
        auto n = readSome(&c, 1, timeout);
        // A byte that did arrive goes back into the buffer, so asking does not eat the start of
        // the next response.
        if (n && *n == 1) pending_.push_back(c);
        return n && *n == 0;
    }

    // One response; its body by Content-Length. nullopt when the connection ended or nothing came in time.
    // A HEAD answer has no body whatever its length says.
    std::optional<RawResponse> ReadResponse(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                                            bool isHead = false) {
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(timeout)) return std::nullopt;
        }
        RawResponse r;
        // The head excludes the blank line, so its last header has no CRLF after it; next is then
        // npos, which ends the loop below. For "HTTP/1.1 200 OK\r\nA: b" lineEnd is 15 and the
        // only header starts at 17.
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        r.statusLine = head.substr(0, lineEnd);
        while (lineEnd != std::string::npos) {
            size_t next = head.find("\r\n", lineEnd + 2);
            std::string line =
                head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated header keeps only its last value.
            r.headers[name] = value;
            lineEnd = next;
        }
        // An interim 100 has no body; the final response stays for the next ReadResponse call.
        if (r.statusLine.find(" 100 ") != std::string::npos) return r;
        size_t length = r.headers.contains("content-length") && !isHead ? std::stoul(r.headers["content-length"]) : 0;
        while (pending_.size() < length) {
            if (!fill(timeout)) return std::nullopt;
        }
        r.body = pending_.substr(0, length);
        // Bytes past the body belong to the next response and remain buffered.
        pending_.erase(0, length);
        return r;
    }

    int Fd() const { return fd_; }

private:
    // Returns nullopt when nothing came in time, 0 when the connection ended, otherwise the number
    // of bytes read. A receive error counts as 0 too, so a reset looks the same to callers as an
    // orderly close.
    std::optional<size_t> readSome(char* buf, size_t n, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got < 0) return size_t{0};
        return static_cast<size_t>(got);
    }
    bool fill(std::chrono::milliseconds timeout) {
        char buf[65536];
        auto n = readSome(buf, sizeof buf, timeout);
        if (!n || *n == 0) return false;
        pending_.append(buf, *n);
        return true;
    }

    int fd_ = -1;
    std::string pending_;
};

}  // namespace sv::apiserver::testing
