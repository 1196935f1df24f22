/*
 * Turns query values into integers and booleans without an error for the caller: a bad value is
 * logged and reads as 0 or false. ParseInt and ParseInt64 share parseInt and parseDecimal, and
 * differ only in the function name put in the error text. A handler therefore cannot tell a bad
 * value from a real "0" or an absent one.
 */
#include "apiserver/util/parse.h"

#include <charconv>
#include <string>

#include "base/cut_text.h"
#include "base/strings.h"

namespace sv::apiserver::util {

namespace {

// A query value in a log line keeps this much: the line stays a few KiB however long the value.
constexpr size_t kMaxLoggedValue = 4096;

// Cut before quoting, so the quoting works on a bounded text however long the value.
std::string quoted(std::string_view s) { return base::Quote(base::CutText(s, kMaxLoggedValue)); }

// The integer or the parse error's text, as "strconv.Atoi: parsing \"x\": invalid syntax".
bool parseDecimal(std::string_view s, int64_t& out, std::string_view fn, std::string& err) {
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    bool syntaxOk = !digits.empty();
    // Checked apart from the conversion to keep the two errors distinct: "12x" is invalid syntax,
    // while a row of twenty nines is all digits and fails as out of range below.
    for (char c : digits) syntaxOk = syntaxOk && c >= '0' && c <= '9';
    if (!syntaxOk) {
        err = fmt::format("{}: parsing {}: invalid syntax", fn, quoted(s));
        return false;
    }
    // Magnitude first, then the sign, so that the lowest value reads.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further: 9223372036854775808 is accepted after "-" and refused
    // without it.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
        err = fmt::format("{}: parsing {}: value out of range", fn, quoted(s));
        return false;
    }
    // Subtracting unsigned avoids a signed overflow at the lowest value. For "-5", 0 - 5 wraps to
    // 2^64 - 5 and the cast gives -5.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

int64_t parseInt(std::string_view value, std::string_view name, const log::Logger& logger, std::string_view fn) {
    if (value.empty()) return 0;
    int64_t out = 0;
    std::string err;
    if (!parseDecimal(value, out, fn, err)) {
        logger.Error("failed to convert param to int",
                     {log::String("param", std::string(name)),
                      log::String("paramValue", base::CutText(value, kMaxLoggedValue)), log::String("error", err)});
        return 0;
    }
    return out;
}

}  // namespace

int64_t ParseInt(std::string_view value, std::string_view name, const log::Logger& logger) {
    return parseInt(value, name, logger, "strconv.Atoi");
}

int64_t ParseInt64(std::string_view value, std::string_view name, const log::Logger& logger) {
    return parseInt(value, name, logger, "strconv.ParseInt");
}

bool ParseBoolean(std::string_view value, std::string_view name, const log::Logger& logger) {
    if (value.empty()) return false;
    const std::string lower = base::AsciiLower(value);
    // Spaces are not trimmed, so " true" is logged and gives false.
    if (lower == "1" || lower == "t" || lower == "true") return true;
    if (lower == "0" || lower == "f" || lower == "false") return false;
    logger.Error(
        "failed to convert param to bool",
        {log::String("param", std::string(name)), log::String("paramValue", base::CutText(value, kMaxLoggedValue)),
         log::String("error", fmt::format("strconv.ParseBool: parsing {}: invalid syntax", quoted(lower)))});
    return false;
}

}  // namespace sv::apiserver::util
