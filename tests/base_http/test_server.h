#pragma once
// A tiny HTTP/1.1 server on a real socket (TCP on 127.0.0.1 or a Unix socket) for client tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"

namespace sv::testing {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string head;  // the raw request line and header fields
    base::Headers headers;
    std::string body;
};

class TestServer {
public:
    // The handler writes the raw answer to fd (or nothing, to hang up).
    using Handler = std::function<void(int fd, const SeenRequest&, TestServer&)>;

    // unixPath empty: TCP on 127.0.0.1 with a free port.
    explicit TestServer(Handler handler, std::string unixPath = "") : handler_(std::move(handler)), unix_(unixPath) {
        if (unix_.empty()) {
            listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
            socklen_t len = sizeof(a);
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
            port_ = ntohs(a.sin_port);
        } else {
            listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, unix_.c_str(), sizeof(a.sun_path) - 1);
            ::unlink(unix_.c_str());
            if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
        }
        ::listen(listenFd_, 16);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TestServer() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> lock(mu_);
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
        ::close(listenFd_);
        if (!unix_.empty()) ::unlink(unix_.c_str());
    }

    std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }

    std::vector<SeenRequest> Seen() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }

    // Waits up to d or until the server stops; for handlers that stall.
    void Stall(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mu_);
        stopCv_.wait_for(lock, d, [&] { return stopping_; });
    }

    static void WriteAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    static void Respond(int fd, int status, const std::string& reason, const base::Headers& headers,
                        const std::string& body) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        for (const auto& [k, v] : headers.Fields()) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        WriteAll(fd, out);
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                std::lock_guard<std::mutex> lock(mu_);
                if (stopping_) return;
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string data;
        char buf[65536];
        size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            data.append(buf, static_cast<size_t>(n));
        }
        SeenRequest req;
        req.head = data.substr(0, headEnd);
        size_t lineEnd = req.head.find("\r\n");
        std::string line = req.head.substr(0, lineEnd);
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = lineEnd == std::string::npos ? req.head.size() : lineEnd + 2;
        while (pos < req.head.size()) {
            size_t e = req.head.find("\r\n", pos);
            if (e == std::string::npos) e = req.head.size();
            std::string field = req.head.substr(pos, e - pos);
            size_t c = field.find(':');
            if (c != std::string::npos) {
                std::string v = field.substr(c + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                req.headers.Add(field.substr(0, c), v);
            }
            pos = e + 2;
        }
        req.body = data.substr(headEnd + 4);
        size_t want = req.headers.Has("Content-Length") ? std::stoul(req.headers.Get("Content-Length")) : 0;
        while (req.body.size() < want) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(req);
        }
        handler_(fd, req, *this);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    Handler handler_;
    std::string unix_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::vector<std::thread> conns_;
    std::vector<SeenRequest> seen_;
};

}  // namespace sv::testing
