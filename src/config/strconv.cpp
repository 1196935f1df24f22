/*
 * Converts configuration texts to numbers and switches and prints floats, with messages in the
 * form of Go's strconv package. Parsers return either the value or a finished error text that
 * quotes the whole input. ParseInt takes off the sign and shares one digit scanner with ParseUint,
 * while ParseFloat checks the grammar itself and leaves the arithmetic to strtod.
 */
#include "config/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace sv::config {
namespace {

// Folds ASCII letters only and does not depend on the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string syntaxError(std::string_view fn, std::string_view s) {
    return "strconv." + std::string(fn) + ": parsing " + base::Quote(s) + ": invalid syntax";
}
std::string rangeError(std::string_view fn, std::string_view s) {
    return "strconv." + std::string(fn) + ": parsing " + base::Quote(s) + ": value out of range";
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
    // saw is the class of the previous character: '^' for the start, '0' for a digit or base
    // prefix, '_' for an underscore, '!' for anything else. "1_000" passes; "_1" fails because saw
    // is still '^', "1__0" fails at the second underscore, "1_.5" at the point, and "1_" at the
    // final return.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

enum class UintErr { None, Syntax, Range };

// Takes no sign, so ParseInt must strip it first. On Range, out holds the largest uint64_t; on
// Syntax, out is left as it was.
UintErr parseUint(std::string_view s, uint64_t& out) {
    if (s.empty()) return UintErr::Syntax;
    std::string_view s0 = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // Three characters are needed for a prefix, so a bare "0x" falls to the octal branch,
        // where 'x' counts as digit 33 and is refused. A leading zero alone means octal: "017" is
        // 15, "08" is a syntax error, and "0" leaves nothing to scan and gives 0.
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8, s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16, s.remove_prefix(2);
        } else {
            base = 8, s.remove_prefix(1);
        }
    }
    const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
    // The smallest n for which n * base overflows. For base 10 it is 1844674407370955162, since
    // ten times that is 18446744073709551620, just past the maximum of 18446744073709551615.
    const uint64_t cutoff = maxVal / base + 1;
    uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            // Letters beyond the base still get a value here, 10 to 35, and the check against base
            // refuses them.
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return UintErr::Syntax;
        }
        if (d >= base) return UintErr::Syntax;
        if (n >= cutoff) {
            out = maxVal;
            return UintErr::Range;
        }
        n *= base;
        uint64_t n1 = n + d;
        // The product fits, but adding the digit can still wrap. For "18446744073709551616" n is
        // 18446744073709551610 and d is 6, so n1 becomes 0, which is less than n.
        if (n1 < n) {
            out = maxVal;
            return UintErr::Range;
        }
        n = n1;
    }
    // The scan skips underscores, so their places are checked afterwards. That needs s0 with its
    // prefix: "0x_1f" is allowed, but the remaining "_1f" on its own would be refused.
    if (underscores && !underscoreOK(s0)) return UintErr::Syntax;
    out = n;
    return UintErr::None;
}

// word must be in lower case and at least n long, as only s is folded.
bool equalFoldPrefix(std::string_view s, std::string_view word, size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(s[i]) != word[i]) return false;
    return true;
}

// "inf", "infinity" (with a sign) and "nan", in any letter case, as the whole text.
bool special(std::string_view s, double& out) {
    if (s.empty()) return false;
    double sign = 1;
    std::string_view rest = s;
    if (rest[0] == '+' || rest[0] == '-') {
        if (rest[0] == '-') sign = -1;
        rest.remove_prefix(1);
        // After a sign only the infinity forms may follow, so "+nan" is not accepted.
        if (rest.empty() || lower(rest[0]) != 'i') return false;
    }
    if ((rest.size() == 3 && equalFoldPrefix(rest, "inf", 3)) ||
        (rest.size() == 8 && equalFoldPrefix(rest, "infinity", 8))) {
        out = sign * std::numeric_limits<double>::infinity();
        return true;
    }
    if (rest.size() == 3 && s.size() == 3 && equalFoldPrefix(rest, "nan", 3)) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// The float grammar: sign, decimal or 0x mantissa with one optional point, exponent (required for hex).
bool wellFormedFloat(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool hex = false;
    // Something must follow the prefix. A bare "0x" is read as the digit 0, stops at 'x', and
    // fails the full-length check below.
    if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
        hex = true;
        i += 2;
    }
    bool sawDot = false, sawDigits = false, underscores = false;
    for (; i < s.size(); i++) {
        char c = s[i];
        if (c == '_') {
            underscores = true;
        } else if (c == '.') {
            if (sawDot) return false;
            sawDot = true;
        } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            sawDigits = true;
        } else {
            break;
        }
    }
    if (!sawDigits) return false;
    bool sawExp = false;
    // In hex, 'e' is a mantissa digit, so the exponent starts with 'p' and counts powers of two:
    // "0x1p-2" is 1 * 2^-2 = 0.25. The exponent's own digits are decimal in both forms.
    if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        // At least one digit must come directly after the marker and its sign, so "1e", "1e+" and
        // "1e_5" are refused.
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++)
            if (s[i] == '_') underscores = true;
        sawExp = true;
    }
    if (hex && !sawExp) return false;
    if (i != s.size()) return false;
    return !underscores || underscoreOK(s);
}

}  // namespace

std::expected<uint64_t, std::string> ParseUint(std::string_view s) {
    uint64_t n = 0;
    switch (parseUint(s, n)) {
        case UintErr::None:
            return n;
        case UintErr::Syntax:
            return std::unexpected(syntaxError("ParseUint", s));
        case UintErr::Range:
            break;
    }
    return std::unexpected(rangeError("ParseUint", s));
}

std::expected<int64_t, std::string> ParseInt(std::string_view s) {
    if (s.empty()) return std::unexpected(syntaxError("ParseInt", s));
    std::string_view body = s;
    bool neg = false;
    if (body[0] == '+') {
        body.remove_prefix(1);
    } else if (body[0] == '-') {
        neg = true;
        body.remove_prefix(1);
    }
    uint64_t un = 0;
    UintErr err = parseUint(body, un);
    // This also covers a lone sign, whose body is empty, and a second one as in "+-5". The
    // messages quote s rather than body, so the sign stays visible.
    if (err == UintErr::Syntax) return std::unexpected(syntaxError("ParseInt", s));
    // The negative side reaches one further: "-9223372036854775808" gives un equal to 2^63 and
    // passes, while the same digits without the sign are out of range.
    const uint64_t cutoff = uint64_t{1} << 63;
    if (err == UintErr::Range || (!neg && un >= cutoff) || (neg && un > cutoff))
        return std::unexpected(rangeError("ParseInt", s));
    // 2^63 has no positive int64_t to negate, so the lowest value is returned directly.
    if (neg) return un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(un);
    return static_cast<int64_t>(un);
}

std::expected<double, std::string> ParseFloat(std::string_view s) {
    double f = 0;
    if (special(s, f)) return f;
    // strtod alone would skip leading white space and accept forms such as "nan(1)", so the
    // grammar is settled before it runs.
    if (!wellFormedFloat(s)) return std::unexpected(syntaxError("ParseFloat", s));
    std::string clean;
    clean.reserve(s.size());
    for (char c : s)
        if (c != '_') clean += c;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could
    // otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    f = std::strtod(clean.c_str(), &end);
    if (end != clean.c_str() + clean.size()) return std::unexpected(syntaxError("ParseFloat", s));
    // Underflow gives zero or a subnormal without complaint; only overflow is an error.
    if (errno == ERANGE && std::isinf(f)) return std::unexpected(rangeError("ParseFloat", s));
    return f;
}

std::expected<bool, std::string> ParseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::unexpected(syntaxError("ParseBool", s));
}

namespace {
std::string nonFinite(double f) {
    if (std::isnan(f)) return "NaN";
    return f > 0 ? "+Inf" : "-Inf";
}
std::string toChars(double f, std::chars_format fmt, bool useFmt) {
    // The longest fixed texts belong to the smallest doubles: 5e-324 prints as "0." and 324
    // digits. 400 bytes hold that and a sign, so to_chars does not run out of room.
    char buf[400];
    // Without a format to_chars picks the shorter of fixed and scientific notation, and fmt goes
    // unused.
    auto r = useFmt ? std::to_chars(buf, buf + sizeof buf, f, fmt) : std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}
}  // namespace

std::string FormatFloatFixed(double f) {
    if (!std::isfinite(f)) return nonFinite(f);
    return toChars(f, std::chars_format::fixed, true);
}

std::string FormatFloatShortest(double f) {
    if (!std::isfinite(f)) return nonFinite(f);
    return toChars(f, std::chars_format::general, false);
}

std::string FormatFloatG(double f) {
    if (!std::isfinite(f)) return nonFinite(f);
    // The scientific text is made first because it shows the decimal exponent after rounding to
    // the shortest digits. 1234567 gives "1.234567e+06", exponent 6, and is returned as it is;
    // 123456 gives exponent 5 and is printed again as "123456".
    std::string sci = toChars(f, std::chars_format::scientific, true);  // "d.ddde+XX"
    auto e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    if (exp < -4 || exp >= 6) return sci;
    return toChars(f, std::chars_format::fixed, true);
}

bool FitsInt(double f) {
    // The bound is a power of two because the largest int64_t has no exact double; it would round
    // up to 2^63.
    constexpr double two63 = 9223372036854775808.0;
    // -2^63 itself is refused too: an integer text just below the range rounds to it.
    return !std::isnan(f) && f < two63 && f > -two63;
}

int64_t TruncateToInt(double f) {
    // Casting a double that is out of range is undefined in C++, so the test must come first.
    // FitsInt refuses -2^63 as well, but the value returned here is exactly that number.
    if (!FitsInt(f)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
}

}  // namespace sv::config
