#include "db/conn_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/strings.h"
#include "db/creates_file.h"

namespace sv::db {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 marks a character that is no hex digit; unescape tests for it before it combines two
    // digits.
    return -1;
}

// Query-string decoding: "+" is a blank, "%41" is "A"; a broken escape stays as it is.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, which is "A". The loop's own ++i steps over the third
            // character.
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The path as a URI path: the characters that would end it or start an escape are escaped.
std::string escapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            // High half first, then low: "?" is 0x3F and becomes "%3F".
            out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

base::Error invalid(std::string_view key, std::string_view value) {
    return base::Errorf("invalid {}: {}", key, base::Quote(value));
}

}  // namespace

base::Result<ConnOptions> ParseConnString(std::string_view path, std::string_view suffix) {
    if (suffix.empty()) suffix = kDefaultConnSuffix;
    ConnOptions o;
    // Only the path is escaped, so "a?b.db" becomes "file:a%3Fb.db", while the suffix keeps the
    // "?" and "&" that separate its options.
    o.uri = "file:" + escapePath(path) + std::string(suffix);

    const size_t q = suffix.find('?');
    if (q == std::string_view::npos) return o;
    std::string_view query = suffix.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Without the test for npos, amp + 1 would wrap to 0 and the last pair would be read
        // forever.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of its key or
        // value.
        const std::string key = unescape(pair.substr(0, eq));
        // An option without "=" has an empty value, which every option handled below refuses.
        // Other keys are skipped, and a repeated option overwrites the earlier one.
        const std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));

        if (key == "_busy_timeout" || key == "_timeout") {
            int ms = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            // The whole value must be a number that fits an int: "5000ms" stops at the "m" and
            // fails.
            if (ec != std::errc{} || end != value.data() + value.size() || value.empty())
                return base::Fail(invalid(key, value));
            // A negative timeout counts as 0.
            o.busyTimeoutMs = std::max(ms, 0);
        } else if (key == "_journal_mode" || key == "_journal") {
            const std::string v = upper(value);
            static constexpr std::string_view kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
            if (std::find(std::begin(kModes), std::end(kModes), v) == std::end(kModes)) {
                return base::Fail(invalid(key, value));
            }
            o.journalMode = v;
        } else if (key == "_synchronous" || key == "_sync") {
            const std::string v = upper(value);
            // Numbers and words end up as the same word, so ConnPragmas sees one spelling for each
            // level.
            if (v == "0" || v == "OFF") {
                o.synchronous = "OFF";
            } else if (v == "1" || v == "NORMAL") {
                o.synchronous = "NORMAL";
            } else if (v == "2" || v == "FULL") {
                o.synchronous = "FULL";
            } else if (v == "3" || v == "EXTRA") {
                o.synchronous = "EXTRA";
            } else {
                return base::Fail(invalid(key, value));
            }
        } else if (key == "_txlock") {
            const std::string v = upper(value);
            if (v == "IMMEDIATE") {
                o.txLock = TxLock::Immediate;
            } else if (v == "EXCLUSIVE") {
                o.txLock = TxLock::Exclusive;
            } else if (v == "DEFERRED") {
                o.txLock = TxLock::Deferred;
            } else {
                return base::Fail(invalid(key, value));
            }
        }
    }
    return o;
}

bool CreatesFile(std::string_view suffix) {
    if (suffix.empty()) suffix = kDefaultConnSuffix;
    const size_t q = suffix.find('?');
    if (q == std::string_view::npos) return true;
    std::string_view query = suffix.substr(q + 1);
    if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    bool creates = true;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        // SQLite takes the last "mode" given.
        if (unescape(pair.substr(0, eq)) == "mode") {
            // Each "mode" overwrites the answer so far: "?mode=rwc&mode=ro" gives false, and so
            // does a bare "mode".
            creates = eq != std::string_view::npos && unescape(pair.substr(eq + 1)) == "rwc";
        }
    }
    return creates;
}

std::vector<std::string> ConnPragmas(const ConnOptions& o) {
    std::vector<std::string> out;
    if (o.journalMode) out.push_back("PRAGMA journal_mode = " + *o.journalMode);
    out.push_back("PRAGMA synchronous = " + o.synchronous);
    out.push_back("PRAGMA temp_store = MEMORY");
    // A negative cache_size is in KiB, a positive one in pages: -32768 is 32 MiB whatever the page
    // size.
    out.push_back(fmt::format("PRAGMA cache_size = -{}", kCacheKiB));
    if (o.queryOnly) out.push_back("PRAGMA query_only = ON");
    return out;
}

std::string_view BeginStatement(TxLock lock) {
    switch (lock) {
        case TxLock::Immediate:
            return "BEGIN IMMEDIATE";
        case TxLock::Exclusive:
            return "BEGIN EXCLUSIVE";
        case TxLock::Deferred:
            break;
    }
    // Deferred leaves the switch to arrive here, since a plain BEGIN is deferred in SQLite.
    return "BEGIN";
}

}  // namespace sv::db
