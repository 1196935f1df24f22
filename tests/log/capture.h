#pragma once
// Test helpers: run code in a child process and collect what it wrote; read whole files.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace sv::testing {

struct ChildResult {
    int status = -1;  // raw wait status
    std::string out;  // standard output
    std::string err;  // standard error

    bool Exited() const { return WIFEXITED(status); }
    int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int Signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Runs body in a forked child with standard output and error going to files; the child ends with _exit(0) when
// body returns. The parent waits for it and collects both outputs.
inline ChildResult RunInChild(const std::function<void()>& body) {
    TempDir dir;
    const std::string outPath = dir.File("out");
    const std::string errPath = dir.File("err");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ChildResult r;
    ::waitpid(pid, &r.status, 0);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

// Sends this process's standard output (or error) to a file while alive; Text() reads what arrived.
class CaptureFd {
public:
    explicit CaptureFd(int fd) : fd_(fd), path_(dir_.File("captured")) {
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        const int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(f, fd_);
        ::close(f);
    }
    ~CaptureFd() { Restore(); }
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;

    void Restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    std::string Text() const { return ReadFile(path_); }

private:
    int fd_;
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

}  // namespace sv::testing
