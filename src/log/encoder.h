#pragma once
// The line encoders of the logger, apart from any output so that their layout can be checked directly.
#include <chrono>
#include <string>
#include <string_view>

#include "log/log.h"

namespace sv::log {

// "DEBUG", "INFO", ... as the console line writes the level.
std::string_view LevelText(Level lvl);

// ISO 8601 with milliseconds (truncated) and the offset: "2025-01-16T09:13:27.123Z" or "...+0200".
std::string FormatTime(std::chrono::system_clock::time_point t, long utcOffsetSeconds);
// The same in the process's local zone.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

// "dir/file.cpp:42": the last directory and the file name of the source position.
std::string CallerText(std::string_view file, unsigned line);

// The fixed fields first, then the entry's own, as one JSON object with ": " and ", " separators.
std::string EncodeFields(const Fields& fixed, const Fields& own);

struct Entry {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view message;
    std::string_view file;
    unsigned line = 0;
};

// One console line, line feed included: time, level, [caller,] message[, fields], separated by tabs.
std::string EncodeConsole(const Entry& e, bool addCaller, const Fields& fixed, const Fields& own);
// One compact JSON line, line feed included (the stand-in used only until the first console logger exists).
std::string EncodeJSONLine(const Entry& e, bool addCaller, const Fields& fixed, const Fields& own);

}  // namespace sv::log
