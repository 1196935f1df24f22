#pragma once
// Decoding UTF-8 one code point at a time, with the service's rules for bad input: every byte that does not begin
// a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included) counts as one error of
// width 1.
#include <cstddef>
#include <string_view>

namespace sv::base::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
    char32_t rune;  // kRuneError for a bad byte (as well as for a well-formed U+FFFD)
    size_t width;   // 0 only for empty input
};

inline Decoded DecodeRune(std::string_view s) {
    if (s.empty()) return {kRuneError, 0};
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c0 = b(0);
    if (c0 < 0x80) return {c0, 1};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 2;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 3;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 4;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return {kRuneError, 1};
    }
    if (s.size() < need) return {kRuneError, 1};
    if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
    for (size_t i = 2; i < need; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return {kRuneError, 1};
    }
    char32_t r;
    if (need == 2) {
        r = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    } else if (need == 3) {
        r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    } else {
        r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
    return {r, need};
}

// The last code point of s.
inline Decoded DecodeLastRune(std::string_view s) {
    if (s.empty()) return {kRuneError, 0};
    size_t end = s.size();
    size_t start = end - 1;
    if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
    size_t lim = end >= 4 ? end - 4 : 0;
    while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Decoded d = DecodeRune(s.substr(start));
    if (start + d.width != end) return {kRuneError, 1};
    return d;
}

inline void AppendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

}  // namespace sv::base::utf8
