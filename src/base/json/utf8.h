/*
 * Converts between UTF-8 bytes and code points, one rune at a time. DecodeRune reports the bytes
 * it consumed, so a caller walks a text by adding size to its index; size is at least 1, so the
 * walk advances even through broken input. AppendRune goes the other way.
 */
#pragma once
// UTF-8 decoding with the writer's and reader's notion of validity (internal to base/json).
#include <cstddef>
#include <string_view>

namespace sv::base::json::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
    char32_t value;
    // A real U+FFFD in the text has the same value but size 3, so size 1 is what marks an error.
    size_t size;  // 1 with kRuneError for an invalid sequence
};

// The rune starting at s[i] (i < s.size()). Overlong forms, surrogates, values above U+10FFFF and cut-off
// sequences are invalid and consume one byte.
inline Rune DecodeRune(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    if (b0 < 0x80) return {b0, 1};
    size_t n = s.size() - i;
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        // The length test comes first, so a cut-off sequence fails without reading past the end.
        return k < n && at(i + k) >= lo && at(i + k) <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1)) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(i + 1) & 0x3F)), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
        // surrogate.
        unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2)) {
            return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(i + 1) & 0x3F) << 6 | (at(i + 2) & 0x3F)), 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(i + 1) & 0x3F) << 12 | (at(i + 2) & 0x3F) << 6 |
                                          (at(i + 3) & 0x3F)),
                    4};
        }
    }
    return {kRuneError, 1};
}

// Does not check r: a surrogate would come out as three bytes that DecodeRune refuses. U+20AC
// gives E2 82 AC.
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

}  // namespace sv::base::json::detail
