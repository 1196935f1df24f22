/*
 * Keeps fields in a plain vector that is scanned on each lookup, so repeated names and their order
 * survive.
 */
#include "apiserver/headers.h"

#include <algorithm>

namespace sv::apiserver {

namespace {
// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Lets Get return a reference even when the name is absent.
const std::string kEmpty;
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The reference points into the stored fields, so copy the value before changing them.
const std::string& Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (EqualFold(k, name)) return v;
    }
    return kEmpty;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (EqualFold(k, name)) out.push_back(v);
    }
    return out;
}

bool Headers::Has(std::string_view name) const { return Count(name) > 0; }

size_t Headers::Count(std::string_view name) const {
    return static_cast<size_t>(
        std::ranges::count_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); }));
}

// The new value takes the place of the first match and later matches are dropped: with A: 1, B: 2,
// a: 3, setting "a" to 9 gives a: 9, B: 2. The name is kept as spelled in the call.
void Headers::Set(std::string_view name, std::string value) {
    std::vector<Field> out;
    out.reserve(fields_.size() + 1);
    bool placed = false;
    for (auto& f : fields_) {
        if (!EqualFold(f.first, name)) {
            out.push_back(std::move(f));
        } else if (!placed) {
            out.emplace_back(std::string(name), std::move(value));
            placed = true;
        }
    }
    if (!placed) out.emplace_back(std::string(name), std::move(value));
    fields_ = std::move(out);
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace sv::apiserver
