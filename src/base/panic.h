#pragma once
// Panics are exceptions; the process ends only through Exit.
#include <functional>
#include <stdexcept>
#include <string>

namespace sv::base {

// Raised by a log entry at panic level and by assertions; caught by the HTTP recovery step and the process starters.
class Panic : public std::runtime_error {
public:
    explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

// Adds a hook that Exit runs (last added first), e.g. flushing the log or error reports.
void AtExit(std::function<void()> hook);
// Runs the hooks, flushes stdio, then _exit(code): threads still running are never joined or destroyed.
[[noreturn]] void Exit(int code);

}  // namespace sv::base
