/*
 * Renders log entries as text in two forms: a tab-separated console line with the fields as a
 * trailing JSON object, and a compact one-line JSON object. Both take time, level and caller from
 * the same helpers and write fields through appendPairs, fixed ones before the entry's own. The
 * forms differ in the separators they pass down and in the case of the level.
 */
#include "log/encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <type_traits>

#include "base/json/escape.h"

namespace sv::log {

namespace {

namespace json = base::json;

void appendFloat(std::string& out, double v) {
    // JSON has no spelling for these; keep them readable as strings.
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    } else {
        json::AppendFloat(out, v);
    }
}

// Writes one field value as JSON, choosing the form by the type the variant holds.
void appendValue(std::string& out, const decltype(Field::value)& value) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                json::AppendString(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                json::AppendInt(out, v);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                json::AppendUint(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                appendFloat(out, v);
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                // Durations come out as fractional milliseconds: 1,500,000 ns becomes 1.5.
                appendFloat(out, static_cast<double>(v.count()) / 1e6);
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                out += '[';
                for (size_t i = 0; i < v.size(); ++i) {
                    // List elements get this separator in both output forms; the pair separator
                    // isn't passed down here.
                    if (i > 0) out += ", ";
                    json::AppendString(out, v[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, RawJSON>) {
                // Copied in unquoted and unchecked, so the text must already be valid JSON or the
                // whole line stops being parseable.
                out += v.text;
            } else {
                // A new alternative in Field::value without a branch above fails to compile here
                // instead of being logged as null.
                static_assert(std::is_same_v<T, std::nullptr_t>);
                out += "null";
            }
        },
        value);
}

// Appends `"key": value` pairs; `sep` goes between pairs, `colon` after each key.
void appendPairs(std::string& out, const Fields& fields, bool& first, std::string_view sep, std::string_view colon) {
    // Keys aren't compared, so one present in both fixed and own fields appears twice in the
    // object.
    for (const auto& f : fields) {
        if (!first) out += sep;
        first = false;
        json::AppendString(out, f.key);
        out += colon;
        appendValue(out, f.value);
    }
}

}  // namespace

std::string_view LevelText(Level lvl) {
    switch (lvl) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::DPanic:
            return "DPANIC";
        case Level::Panic:
            return "PANIC";
        case Level::Fatal:
            return "FATAL";
    }
    // Reached only by a value outside the enumerators, which is then shown as INFO.
    return "INFO";
}

std::string FormatTime(std::chrono::system_clock::time_point t, long utcOffsetSeconds) {
    using namespace std::chrono;
    // The offset is added before splitting into date and time, so the fields show local wall time.
    // Rounding down rather than toward zero keeps times before 1970 right: 1 ms before the epoch
    // at offset 0 gives second -1 plus 999 ms, printed as 1969-12-31T23:59:59.999Z.
    const auto ms = floor<milliseconds>(t) + seconds(utcOffsetSeconds);
    const auto secs = floor<seconds>(ms);
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                    hms.minutes().count(), hms.seconds().count(), (ms - secs).count());
    if (utcOffsetSeconds == 0) {
        out += 'Z';
    } else {
        // The sign is taken off first so that division and remainder stay positive: -12600 seconds
        // gives 210 minutes, written as "-0330".
        const long minutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
        fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                       minutes % 60);
    }
    return out;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    // Stays 0 if the conversion fails, which makes the time print as UTC with "Z".
    long offset = 0;
    // The offset is the one in force at the logged moment, so daylight saving time is followed.
    if (localtime_r(&secs, &tm) != nullptr) offset = tm.tm_gmtoff;
    return FormatTime(t, offset);
}

std::string CallerText(std::string_view file, unsigned line) {
    size_t cut = file.rfind('/');
    // With the only slash at position 0, cut - 1 would wrap around to the largest size_t.
    if (cut != std::string_view::npos && cut > 0) {
        const size_t dir = file.rfind('/', cut - 1);
        if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
    }
    return fmt::format("{}:{}", file, line);
}

std::string EncodeFields(const Fields& fixed, const Fields& own) {
    std::string out = "{";
    // Shared by both calls, so a separator also goes between the last fixed field and the first
    // own one, but never leads when fixed is empty.
    bool first = true;
    appendPairs(out, fixed, first, ", ", ": ");
    appendPairs(out, own, first, ", ", ": ");
    out += '}';
    return out;
}

std::string EncodeConsole(const Entry& e, bool addCaller, const Fields& fixed, const Fields& own) {
    std::string out = FormatLocalTime(e.time);
    out += '\t';
    out += LevelText(e.level);
    if (addCaller) {
        out += '\t';
        out += CallerText(e.file, e.line);
    }
    out += '\t';
    out += e.message;
    // Without fields the line ends after the message, with no trailing tab or empty "{}".
    if (!fixed.empty() || !own.empty()) {
        out += '\t';
        out += EncodeFields(fixed, own);
    }
    out += '\n';
    return out;
}

std::string EncodeJSONLine(const Entry& e, bool addCaller, const Fields& fixed, const Fields& own) {
    std::string level(LevelText(e.level));
    // Works because LevelText returns only the letters A to Z; any other character would be
    // shifted into a wrong one.
    for (auto& c : level) c = static_cast<char>(c - 'A' + 'a');
    std::string out = "{\"level\":";
    out += json::EscapeString(level);
    out += ",\"time\":";
    out += json::EscapeString(FormatLocalTime(e.time));
    if (addCaller) {
        out += ",\"caller\":";
        out += json::EscapeString(CallerText(e.file, e.line));
    }
    out += ",\"msg\":";
    out += json::EscapeString(e.message);
    // The object already has members, so even the first field needs a comma in front.
    bool first = false;
    appendPairs(out, fixed, first, ",", ":");
    appendPairs(out, own, first, ",", ":");
    out += "}\n";
    return out;
}

}  // namespace sv::log
