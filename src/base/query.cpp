/*
 * Decodes raw query strings into a map from names to values, and converts single texts to and from
 * %-escaped form. ParseQuery cuts the raw text into pairs, decodes name and value separately and
 * stores them with QueryValues::Add, silently skipping pairs it does not accept. QueryUnescape and
 * PathUnescape share one decoder and differ only in how they treat "+".
 */
#include "base/query.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace sv::base {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // A missing digit counts as -1, just like a bad one, so an escape cut off by the end
            // of the text fails without reading past it.
            int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
            }
            // For "%2F" hi is 2 and lo is 15, which gives 47, the byte "/".
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

const std::string kEmpty;
const std::vector<std::string> kNoValues;

}  // namespace

// The reference points into the stored vector, so a later Add under the same name may invalidate
// it.
const std::string& QueryValues::Get(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? kEmpty : it->second.front();
}

const std::vector<std::string>& QueryValues::Values(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? kNoValues : it->second;
}

void QueryValues::Add(std::string name, std::string value) {
    auto it = values_.find(name);
    if (it == values_.end()) it = values_.emplace(std::move(name), std::vector<std::string>{}).first;
    it->second.push_back(std::move(value));
}

QueryValues ParseQuery(std::string_view rawQuery) {
    QueryValues out;
    while (!rawQuery.empty()) {
        std::string_view pair = rawQuery;
        if (auto amp = rawQuery.find('&'); amp != std::string_view::npos) {
            pair = rawQuery.substr(0, amp);
            rawQuery.remove_prefix(amp + 1);
        } else {
            rawQuery = {};
        }
        if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
        std::string_view name = pair, value;
        if (auto eq = pair.find('='); eq != std::string_view::npos) {
            name = pair.substr(0, eq);
            value = pair.substr(eq + 1);
        }
        // Decoding comes after the splitting, so escaped separators stay data: "a%3Db=c" has the
        // name "a=b" and the value "c".
        auto n = QueryUnescape(name);
        if (!n) continue;
        auto v = QueryUnescape(value);
        if (!v) continue;
        out.Add(std::move(*n), std::move(*v));
    }
    return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string QueryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // The bytes must be unsigned: 0xE9 then indexes kHex with 14 and 9 and gives "%E9", where a
    // negative char would index outside it.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace sv::base
