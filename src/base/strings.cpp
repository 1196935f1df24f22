/*
 * Text helpers that use no locale. Quote and TrimSpace walk the text rune by rune through the utf8
 * decoder, and both rely on a bad byte coming back as a rune of its own kind, not as a character
 * of the text. Split and AsciiLower work on single bytes. TrimSpace returns a view into the
 * caller's text, which must outlive it; the others that return text build new strings.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace sv::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` hex digits, highest first: 0x7F with 2 gives 7 (shift 4), then f
// (shift 0).
void appendHex(std::string& out, uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        auto [r, width] = utf8::DecodeRune(s);
        // A U+FFFD that is really in the text decodes to the same rune but is three bytes wide, so
        // the width tells it from a bad byte.
        if (width == 1 && r == utf8::kRuneError) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(s[0]), 2);
            s.remove_prefix(1);
            continue;
        }
        std::string_view raw = s.substr(0, width);
        s.remove_prefix(width);
        // Both are printable, so they must be escaped before the IsPrint test would keep them.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
            continue;
        }
        if (IsPrint(r)) {
            out += raw;
            continue;
        }
        switch (r) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            case '\v':
                out += "\\v";
                break;
            default:
                if (r < ' ' || r == 0x7F) {
                    out += "\\x";
                    appendHex(out, r, 2);
                } else if (r < 0x10000) {
                    out += "\\u";
                    appendHex(out, r, 4);
                } else {
                    out += "\\U";
                    appendHex(out, r, 8);
                }
        }
    }
    out += '"';
    return out;
}

bool IsSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty()) {
        auto [r, width] = utf8::DecodeRune(s);
        if (!IsSpace(r)) break;
        s.remove_prefix(width);
    }
    while (!s.empty()) {
        auto [r, width] = utf8::DecodeLastRune(s);
        if (!IsSpace(r)) break;
        s.remove_suffix(width);
    }
    return s;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (;;) {
        const size_t at = s.find(sep);
        // With no separator left, at is npos and substr takes the rest; for "a," that is the empty
        // last item.
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::string QuoteList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += Quote(items[i]);
    }
    out += ']';
    return out;
}

}  // namespace sv::base
