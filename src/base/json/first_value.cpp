#include "base/json/first_value.h"

namespace sv::base::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the first value that starts at `i` ends: the byte after its last one. A value that is cut off or broken
// ends where the fault shows, so that Parse of the prefix names it.
size_t valueEnd(std::string_view s, size_t i) {
    const char c = s[i];
    if (c == '{' || c == '[' || c == '"') {
        int depth = 0;
        bool inString = false;
        for (; i < s.size(); ++i) {
            const char d = s[i];
            if (inString) {
                if (d == '\\') {
                    ++i;
                } else if (d == '"') {
                    inString = false;
                    if (depth == 0) return i + 1;
                }
                continue;
            }
            if (d == '"') {
                inString = true;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth <= 0) return i + 1;
            }
        }
        return s.size();
    }
    for (std::string_view lit : {"true", "false", "null"}) {
        if (s.substr(i, lit.size()) == lit) return i + lit.size();
    }
    if (c == '-' || isDigit(c)) {
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, greedily; a broken number keeps its next byte.
        const size_t start = i;
        if (s[i] == '-') ++i;
        auto digits = [&] {
            const size_t from = i;
            while (i < s.size() && isDigit(s[i])) ++i;
            return i > from;
        };
        if (i < s.size() && s[i] == '0') {
            ++i;
        } else if (!digits()) {
            return std::min(i + 1, s.size());
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digits()) return std::min(i + 1, s.size());
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digits()) return std::min(i + 1, s.size());
        }
        return i > start ? i : start + 1;
    }
    // A broken literal or a byte that starts no value: up to the end of the word, for the error.
    size_t j = i + 1;
    while (j < s.size() && !isSpace(s[j]) && s[j] != ',' && s[j] != '{' && s[j] != '[') ++j;
    return j;
}

}  // namespace

Result<Value> ParseFirst(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) return Fail(ErrEOF());
    return Parse(text.substr(i, valueEnd(text, i) - i));
}

}  // namespace sv::base::json
