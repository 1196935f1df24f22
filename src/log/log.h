#pragma once
// The process's structured logger: a message, a level and typed fields, one console line per entry.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace sv::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// Only the exact lower-case names select a level; anything else gives Info.
Level ParseLevel(std::string_view name);

struct RawJSON {
    std::string text;  // an already encoded JSON value
};

struct Field {
    std::string key;
    std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, std::vector<std::string>,
                 RawJSON, std::nullptr_t>
        value;
};

inline Field String(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
inline Field Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
// Written as a number of milliseconds.
inline Field Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
inline Field Strings(std::string key, std::vector<std::string> v) { return {std::move(key), std::move(v)}; }
inline Field Raw(std::string key, std::string json) { return {std::move(key), RawJSON{std::move(json)}}; }
// "error" = the error's text.
inline Field Err(const base::Error& e) { return {"error", e.Text()}; }
inline Field NamedErr(std::string key, const base::Error& e) { return {std::move(key), e.Text()}; }

using Fields = std::vector<Field>;

class Core;

// A cheap handle: the core it writes through plus fixed fields. Safe from every thread.
class Logger {
public:
    explicit Logger(std::shared_ptr<Core> core, Fields fixed = {});

    void Debug(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const;
    void Info(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const;
    void Warn(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const;
    void Error(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const;
    void DPanic(std::string_view msg, Fields f = {}, std::source_location loc = std::source_location::current()) const;
    // Writes, then throws base::Panic.
    [[noreturn]] void Panic(std::string_view msg, Fields f = {},
                            std::source_location loc = std::source_location::current()) const;
    // Writes, then base::Exit(1).
    [[noreturn]] void Fatal(std::string_view msg, Fields f = {},
                            std::source_location loc = std::source_location::current()) const;
    void Log(Level lvl, std::string_view msg, Fields f, std::source_location loc) const;

    bool Enabled(Level lvl) const;
    // A child that writes through the same core with more fixed fields.
    Logger With(Fields f) const;
    void Sync() const;

private:
    std::shared_ptr<Core> core_;
    Fields fixed_;
};

// While one is alive, the lines its thread logs (below panic level) wait in it instead of being written: Write()
// writes them, Drop() only counts them, and what is left is written when it ends. A loop that has logged its first
// failures one by one lets a later failure's lines go with it, and still writes the lines of a success. It keeps
// at most kMaxHeld lines; the ones after them are counted as dropped.
class Held {
public:
    static constexpr size_t kMaxHeld = 64;

    Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

    void Write();
    // The lines held and the ones beyond kMaxHeld; none are kept.
    size_t Drop();

    // For Logger::Log: whether the line went into the Held of this thread.
    static bool Keep(const std::shared_ptr<Core>& core, Level lvl, std::string_view msg, std::source_location loc,
                     const Fields& fixed, Fields& own);

private:
    struct Line {
        std::shared_ptr<Core> core;
        Level lvl;
        std::string msg;
        std::source_location loc;
        Fields fixed;
        Fields own;
    };
    std::vector<Line> lines_;
    size_t beyond_ = 0;
    Held* outer_;
};

// A console logger with these settings, not installed anywhere; fails when an output cannot be opened.
// Outputs: "stdout", "stderr" or a file path (appended to, created when missing); an empty list means "stdout".
base::Result<Logger> NewLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths);

// The process logger (built on first use: info level, no caller, standard output).
Logger Instance();
// Rebuilds the process logger; on failure keeps the old one and logs "failed to init logger, going to use default".
void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths);

// Start-up lines before any logger is wanted: "[INFO]: ..." / "[FATAL]: ..." on standard output.
void PrintInfo(std::string_view text);
[[noreturn]] void PrintFatalAndExit(int code, std::string_view text);

template <typename A, typename... Args>
void PrintInfo(fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    PrintInfo(std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
}
template <typename A, typename... Args>
[[noreturn]] void PrintFatalAndExit(int code, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
    PrintFatalAndExit(code, std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
}

}  // namespace sv::log
