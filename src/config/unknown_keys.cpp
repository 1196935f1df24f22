/*
 * Finds names in a configuration or env file that match nothing in the record and pairs each with
 * a likely intended spelling. The known names are collected once by walking a default record with
 * ForEachSection and ForEachField, so they follow the field lists without a second table.
 * UnknownKeys compares dotted lower-case paths and UnknownEnvNames their EnvName form; both hand
 * their misses to NearestKey.
 */
#include "config/unknown_keys.h"

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "config/fields.h"
#include "config/loader.h"

namespace sv::config {
namespace {

struct Known {
    std::vector<std::string> sections;  // lower case
    std::vector<std::string> keys;      // "section.key", lower case
};

const Known& known() {
    // Built on the first call. Initialisation of a local static runs once even with concurrent
    // callers, and the lists are const afterwards.
    static const Known k = [] {
        Known out;
        const QuarantineConfig c;
        ForEachSection(c, [&](std::string_view section, const auto& s) {
            out.sections.push_back(base::AsciiLower(section));
            ForEachField(s, [&](std::string_view field, const auto&) {
                out.keys.push_back(base::AsciiLower(section) + "." + base::AsciiLower(field));
            });
        });
        return out;
    }();
    return k;
}

// Edits (insert, delete, replace, swap of two neighbours) that turn a into b.
size_t editDistance(std::string_view a, std::string_view b) {
    const size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
    // column 0 are the cost of deleting or inserting everything.
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; i++) d[i][0] = i;
    for (size_t j = 0; j <= m; j++) d[0][j] = j;
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours count as one edit: "adn" to "and" costs 1 here, where
            // replacements alone would cost 2. This looks two rows back, so keeping just the
            // previous row would not be enough.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// The key's own name: what follows its section.
std::string_view leafOf(std::string_view name, char separator) {
    // Splitting at the first separator also suits variable names, since no section name contains
    // an underscore.
    const size_t at = name.find(separator);
    return at == std::string_view::npos ? name : name.substr(at + 1);
}

}  // namespace

std::string NearestKey(const std::string& name, const std::vector<std::string>& knownNames, char separator) {
    const std::string lower = base::AsciiLower(name);
    const std::string* best = nullptr;
    size_t bestDistance = 0;
    for (const auto& k : knownNames) {
        // A slip of a key or two, fewer for a short name: "adress" is "address", "x" is not "url".
        const size_t allowed = std::clamp<size_t>(leafOf(k, separator).size() / 4, 1, 3);
        const size_t d = editDistance(lower, base::AsciiLower(k));
        // The allowance is a quarter of the known leaf's length, held between 1 and 3. "address"
        // has 7 letters and allows 1, which "server.adress" just meets. The distance covers the
        // section part too, so a slip there uses up the same allowance. The strict comparison
        // keeps the earlier of two equally near names.
        if (d <= allowed && (best == nullptr || d < bestDistance)) {
            best = &k;
            bestDistance = d;
        }
    }
    if (best != nullptr) return *best;
    // The right name in the wrong section.
    const std::string_view leaf = leafOf(lower, separator);
    // The first match in list order wins when several sections share a key: "server.rootdir" gets
    // "storage.rootdir", as Storage comes before Cleaner.
    for (const auto& k : knownNames) {
        if (base::AsciiLower(leafOf(k, separator)) == leaf) return k;
    }
    return {};
}

std::vector<UnknownKey> UnknownKeys(const Value& file) {
    std::vector<UnknownKey> out;
    if (!file.IsMap()) return out;
    const Known& k = known();
    auto report = [&](std::string key) {
        // The hint has to be worked out before key is moved into the result.
        std::string hint = NearestKey(key, k.keys, '.');
        out.push_back(UnknownKey{std::move(key), std::move(hint)});
    };
    for (const auto& section : file.AsMap()) {
        // The comparison is exact, so it relies on the tree's keys being in lower case already.
        const bool knownSection = std::find(k.sections.begin(), k.sections.end(), section.key) != k.sections.end();
        if (!section.value.IsMap()) {
            // A known section that is not a map fails to decode, with its own error.
            if (!knownSection) report(section.key);
            continue;
        }
        if (section.value.AsMap().empty()) {
            if (!knownSection) report(section.key);
            continue;
        }
        for (const auto& entry : section.value.AsMap()) {
            std::string key = section.key + "." + entry.key;
            // Only one level is examined: a map below a known key is not searched, and one below
            // an unknown key is reported once, by that key.
            if (std::find(k.keys.begin(), k.keys.end(), key) == k.keys.end()) report(std::move(key));
        }
    }
    return out;
}

std::vector<UnknownKey> UnknownEnvNames(const std::vector<std::string>& names) {
    std::vector<std::string> variables;
    for (const auto& key : known().keys) variables.push_back(EnvName(key));
    std::vector<std::string> prefixes;
    // The underscore keeps a name such as "STATUS" from being taken for the Stat section, whose
    // prefix is "STAT_".
    for (const auto& section : known().sections) prefixes.push_back(EnvName(section) + "_");

    std::vector<UnknownKey> out;
    for (const auto& name : names) {
        // Names are compared with their letter case, so "server_address" matches neither a
        // variable nor a prefix and is passed over.
        if (std::find(variables.begin(), variables.end(), name) != variables.end()) continue;
        const bool looksLikeOne =
            std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); });
        if (!looksLikeOne) continue;
        std::string hint = NearestKey(name, variables, '_');
        out.push_back(UnknownKey{name, std::move(hint)});
    }
    return out;
}

}  // namespace sv::config
