#pragma once
// Helpers of the db tests: a temporary directory and a capture of the process log.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace sv::db::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sv-db-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sends the process log to a file for the life of the capture (at debug level), then back to standard output.
class LogCapture {
public:
    LogCapture() { log::InitLogger("debug", false, {dir_.file("log.txt")}); }
    ~LogCapture() { log::InitLogger("info", false, {}); }

    std::string Text() const {
        std::ifstream in(dir_.file("log.txt"));
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        for (auto it = dropped_.rbegin(); it != dropped_.rend(); ++it) text.erase(it->first, it->second - it->first);
        return text;
    }
    // Bytes written so far, and a span of them that Text() leaves out (what a process-wide first use logged, which
    // only the first test in a process would see).
    size_t Size() const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dir_.file("log.txt"), ec);
        return ec ? 0 : static_cast<size_t>(n);
    }
    void Drop(size_t from, size_t to) {
        if (to > from) dropped_.emplace_back(from, to);
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        std::istringstream in(Text());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The lines whose message (the tab-separated part after the level) is exactly msg.
    std::vector<std::string> WithMessage(const std::string& msg) const {
        std::vector<std::string> out;
        for (const auto& l : Lines()) {
            if (l.find("\t" + msg + "\t") != std::string::npos || l.ends_with("\t" + msg)) out.push_back(l);
        }
        return out;
    }
    bool Has(const std::string& msg) const { return !WithMessage(msg).empty(); }

private:
    TempDir dir_;
    std::vector<std::pair<size_t, size_t>> dropped_;
};

}  // namespace sv::db::testing
