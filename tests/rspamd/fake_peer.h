#pragma once
// The Python fakes of tests/e2e/fakes, started as child processes: a fake prints "READY <address>" once it serves
// and ends when its standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log/capture.h"

namespace sv::testing {

inline std::string FakesDir() { return SV_FAKES_DIR; }

// Debian's interpreter starts fast; a shim earlier on PATH may take a second.
inline std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class FakeProcess {
public:
    explicit FakeProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        address_ = readReadyLine();
    }
    ~FakeProcess() {
        ::close(stdin_);
        ::close(stdout_);
        // Closing its input ends it; a fake that hangs is killed.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            ::usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;

    const std::string& Address() const { return address_; }

private:
    std::string readReadyLine() {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("fake did not get ready");
            }
            char c;
            if (::read(stdout_, &c, 1) != 1) throw std::runtime_error("fake ended before it was ready: " + line);
            line.push_back(c);
        }
        line.pop_back();
        if (line.rfind("READY ", 0) != 0) throw std::runtime_error("unexpected first line: " + line);
        return line.substr(6);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string address_;
};

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct FakeRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;

    bool Has(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (equalFold(k, name)) return true;
        }
        return false;
    }
    std::string Header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (equalFold(k, name)) return v;
        }
        return "";
    }

private:
    static bool equalFold(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
};

// Replaces a fake's answer script (--script) at once: the fake reads it again for every request.
inline void WriteScript(const std::string& path, const nlohmann::json& script) {
    std::ofstream(path + ".tmp") << script.dump();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// The requests of a fake's log (--log: one JSON line a request), in arrival order; none while there is no log.
inline std::vector<FakeRequest> ReadRequestLog(const std::string& path) {
    std::vector<FakeRequest> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        FakeRequest r;
        r.method = j["method"];
        r.path = j["path"];
        for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
        r.body = FromHex(j["body_hex"]);
        r.chunked = j["chunked"];
        out.push_back(std::move(r));
    }
    return out;
}

// The spam-filter fake on a Unix socket in a directory of its own, with its request log and answer script.
class RspamdFake {
public:
    RspamdFake()
        : socket_(dir_.File("rspamd.sock")),
          log_(dir_.File("requests.jsonl")),
          script_(dir_.File("script.json")),
          proc_({Python(), FakesDir() + "/rspamd_fake.py", "--socket", socket_, "--log", log_, "--script", script_,
                 "--exit-on-stdin-eof"}) {}

    const std::string& Socket() const { return socket_; }
    std::string Dir() const { return dir_.Path().string(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

    // {"POST /learnham": {"status": 208, "reason": "...", "body": "...", "delay": 1}, ...}; read per request.
    void Script(const nlohmann::json& script) const { WriteScript(script_, script); }

    // Forgets the requests and the script, for the next test.
    void Reset() const {
        std::ofstream(log_, std::ios::trunc).flush();
        std::remove(script_.c_str());
    }

    std::vector<FakeRequest> Requests() const { return ReadRequestLog(log_); }

private:
    TempDir dir_;
    std::string socket_, log_, script_;
    FakeProcess proc_;
};

}  // namespace sv::testing
