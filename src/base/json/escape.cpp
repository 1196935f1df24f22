/*
 * Appends the JSON spelling of one string, double or integer to the end of the caller's buffer,
 * leaving what is already there alone. AppendString and AppendFloat hold the rules, and
 * EscapeString and FormatFloat run them on a fresh string. Doubles are first printed in exponent
 * form for their shortest digits, and those digits are then laid out by hand as a plain decimal
 * unless the magnitude calls for an exponent. The integer forms print into a local buffer and
 * cannot fail.
 */
#include "base/json/escape.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace sv::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that need an escape.
constexpr bool NeedsEscape(unsigned char b) {
    return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    out += '"';
    // start is the first byte not yet copied. Bytes that need no change just move i on, and the
    // whole run is copied when an escape or the end is met, so each escape branch must set start
    // past what it replaced.
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (!NeedsEscape(b)) {
                ++i;
                continue;
            }
            out.append(s.substr(start, i - start));
            switch (b) {
                case '"':
                case '\\':
                    out += '\\';
                    out += static_cast<char>(b);
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        const utf8::Decoded r = utf8::DecodeRune(s.substr(i));
        // The width tells a bad byte from a real U+FFFD in the text: the real one is three bytes
        // wide and is kept as it stands.
        if (r.rune == utf8::kRuneError && r.width == 1) {
            out.append(s.substr(start, i - start));
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (r.rune == 0x2028 || r.rune == 0x2029) {
            out.append(s.substr(start, i - start));
            out += "\\u202";
            // The low four bits give the last hex digit: 0x2028 ends in 8 and 0x2029 in 9.
            out += kHex[r.rune & 0xF];
            i += r.width;
            start = i;
            continue;
        }
        i += r.width;
    }
    out.append(s.substr(start));
    out += '"';
}

std::string EscapeString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendString(out, s);
    return out;
}

Error UnsupportedFloat(double f) {
    const char* text = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    return Errorf("json: unsupported value: {}", text);
}

bool AppendFloat(std::string& out, double f) {
    if (!std::isfinite(f)) return false;
    // The shortest digits come from the exponent form; the plain form is laid out from them, because
    // to_chars(fixed) writes large integers in full ("123456789012345683968" where "...680000" is wanted).
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    double a = std::fabs(f);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        // "1e-07" -> "1e-7", as the exponent's leading zero is dropped for negative exponents only.
        size_t n = sci.size();
        if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
            out.append(sci.substr(0, n - 2));
            out += sci[n - 1];
        } else {
            out.append(sci);
        }
        return true;
    }
    size_t e = sci.find('e');
    std::string_view mant = sci.substr(0, e);
    int exp = 0;
    // from_chars accepts a minus sign but no plus, so the plus of "1e+03" is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    if (mant.front() == '-') {
        out += '-';
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant) {
        if (c != '.') digits += c;
    }
    int nd = static_cast<int>(digits.size());
    // 1234.5 prints as "1.2345e+03": digits "12345", dp 4, giving "1234.5". 120 has digits "12"
    // and dp 3, so one zero is added. 0.000001 has dp -5, so five zeros stand between "0." and the
    // "1".
    int dp = exp + 1;  // digits before the decimal point
    if (dp <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-dp), '0');
        out += digits;
    } else if (dp >= nd) {
        out += digits;
        out.append(static_cast<size_t>(dp - nd), '0');
    } else {
        out.append(digits, 0, dp);
        out += '.';
        out.append(digits, dp);
    }
    return true;
}

Result<std::string> FormatFloat(double f) {
    std::string out;
    if (!AppendFloat(out, f)) return Fail(UnsupportedFloat(f));
    return out;
}

void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace sv::base::json
