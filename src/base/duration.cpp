/*
 * Turns a nanosecond count into text such as 1h1m1.5s and back. Formatting fills a buffer from its
 * end, since digits come out lowest first, and each helper returns the new start index. Parsing
 * takes pairs of number and unit from the front of a view and adds them up in nanoseconds. Both
 * directions work on an unsigned magnitude and apply the sign last, which lets the lowest int64
 * value through.
 */
#include "base/duration.h"

#include <cstdint>

namespace sv::base {

namespace {

constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
// 2^63, the magnitude of the lowest int64 and one more than the highest; only a negative result
// may reach it.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

// Writes the fraction v / 10^prec into buf (backwards, trailing zeros and a bare "." omitted).
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
    // Stays false through the trailing zeros. With v = 1500000 and prec = 6 the loop leads to ".5"
    // and leaves v = 1, the whole part for fmtInt.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

// Quoting of the duration errors: non-ASCII and control bytes as \xNN.
std::string quoteDuration(std::string_view s) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x80 || c < ' ') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quoteDuration(orig)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
    size_t i = 0;
    x = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        // Testing before multiplying keeps x * 10 + 9 within uint64; the test after it then
        // rejects anything above 2^63.
        if (x > kMaxMagnitude / 10) return false;
        x = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (x > kMaxMagnitude) return false;
    }
    s.remove_prefix(i);
    return true;
}

// Leading fraction digits: the digits kept as an integer and 10^(digits kept). Digits past the precision drop.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
    size_t i = 0;
    x = 0;
    scale = 1;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        // Later digits are still consumed, so that the unit is found after them, but they no
        // longer change x or scale.
        if (overflow) continue;
        if (x > (kMaxMagnitude - 1) / 10) {
            overflow = true;
            continue;
        }
        uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude) {
            overflow = true;
            continue;
        }
        x = y;
        scale *= 10;
    }
    s.remove_prefix(i);
}

uint64_t unitOf(std::string_view u) {
    if (u == "ns") return kNs;
    // Accepts both the micro sign and the Greek letter mu, which look alike.
    if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kUs;
    if (u == "ms") return kMs;
    if (u == "s") return kS;
    if (u == "m") return kMin;
    if (u == "h") return kH;
    return 0;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
    // The longest result, -2562047h47m16.854775808s, takes 25 bytes.
    char buf[32];
    size_t w = sizeof(buf);
    int64_t n = d.count();
    bool neg = n < 0;
    // Negating as unsigned is defined even for the lowest int64, whose magnitude int64 cannot
    // hold.
    uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    if (u < kS) {
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) return "0s";
        if (u < kUs) {
            buf[--w] = 'n';
        } else if (u < kMs) {
            prec = 3;
            buf[--w] = '\xb5';  // U+00B5 micro sign
            buf[--w] = '\xc2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        buf[--w] = 's';
        // 3661500000000 ns gives ".5" here and leaves 3661 seconds, which split into 1h1m1.5s.
        // Zero parts below the largest unit are kept, so one hour is 1h0m0s.
        w = fmtFrac(buf, w, u, 9);
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof(buf) - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
    const std::string_view orig = s;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone 0, signed or not, is the one form accepted without a unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return Fail(invalid(orig));
    uint64_t d = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalid(orig));
        size_t before = s.size();
        uint64_t v = 0;
        if (!leadingInt(s, v)) return Fail(invalid(orig));
        // leadingInt gives 0 both for "0" and for no digits, so the length tells them apart: ".5s"
        // is accepted, ".s" is not.
        bool pre = before != s.size();
        bool post = false;
        uint64_t f = 0;
        double scale = 1;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t fracBefore = s.size();
            leadingFraction(s, f, scale);
            post = fracBefore != s.size();
        }
        if (!pre && !post) return Fail(invalid(orig));
        size_t i = 0;
        while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
        if (i == 0) return Fail(Error("time: missing unit in duration " + quoteDuration(orig)));
        std::string_view u = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit = unitOf(u);
        if (unit == 0) {
            return Fail(Error("time: unknown unit " + quoteDuration(u) + " in duration " + quoteDuration(orig)));
        }
        if (v > kMaxMagnitude / unit) return Fail(invalid(orig));
        v *= unit;
        if (f > 0) {
            // For 1.5h, f = 5 and scale = 10, so 5 * (3.6e12 / 10) adds 30 minutes. The cast drops
            // any part below a nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kMaxMagnitude) return Fail(invalid(orig));
        }
        // Comparing with the room left avoids overflow in the sum and keeps d at or below 2^63.
        if (v > kMaxMagnitude - d) return Fail(invalid(orig));
        d += v;
    }
    // A magnitude of 2^63 is allowed here and becomes the lowest int64; the positive path below
    // has to refuse it.
    if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t(0) - d));
    if (d > kMaxMagnitude - 1) return Fail(invalid(orig));
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace sv::base
