#pragma once
// A local error-collection endpoint on 127.0.0.1 that records what it is sent, or accepts and never answers.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sv::testing {

class FakeCollector {
public:
    enum class Mode { Answer, BlackHole };

    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;

        // The event of an envelope body (its third line).
        nlohmann::json Event() const {
            auto first = body.find('\n');
            auto second = body.find('\n', first + 1);
            return nlohmann::json::parse(body.substr(second + 1));
        }
        nlohmann::json EnvelopeHeader() const { return nlohmann::json::parse(body.substr(0, body.find('\n'))); }
    };

    explicit FakeCollector(Mode mode = Mode::Answer, int status = 200,
                           std::vector<std::pair<std::string, std::string>> extraHeaders = {})
        : mode_(mode), status_(status), extraHeaders_(std::move(extraHeaders)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 || ::pipe(wake_) != 0) {
            std::abort();
        }
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
        // Tests fork children that talk to us: let the thread settle first, so no fork meets it half started.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return running_; });
    }

    ~FakeCollector() {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    int Port() const { return port_; }
    std::string Dsn(std::string_view key = "pubkey", std::string_view path = "/42") const {
        return fmt::format("http://{}@127.0.0.1:{}{}", key, port_, path);
    }

    std::vector<Request> Requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Waits until n requests were recorded (Answer) or n connections accepted (BlackHole).
    bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
    }

private:
    void run() {
        {
            std::lock_guard lock(mu_);
            running_ = true;
        }
        cv_.notify_all();
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            if (mode_ == Mode::BlackHole) {
                held_.push_back(fd);
                bump();
                continue;
            }
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        std::string buf;
        char chunk[4096];
        size_t headEnd;
        while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
        }
        Request r;
        std::string head = buf.substr(0, headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        r.method = first.substr(0, first.find(' '));
        r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
        }
        size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        r.body = buf.substr(headEnd + 4);
        while (r.body.size() < length) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            r.body.append(chunk, static_cast<size_t>(n));
        }
        std::string answer = R"({"id":"0"})";
        std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                       status_, answer.size());
        for (const auto& [k, v] : extraHeaders_) resp += k + ": " + v + "\r\n";
        resp += "Connection: close\r\n\r\n" + answer;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(r));
        }
        bump();
        (void)!::write(fd, resp.data(), resp.size());
    }

    void bump() {
        {
            std::lock_guard lock(mu_);
            ++count_;
        }
        cv_.notify_all();
    }

    const Mode mode_;
    const int status_;
    const std::vector<std::pair<std::string, std::string>> extraHeaders_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> held_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    size_t count_ = 0;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace sv::testing
