/*
 * Converts the enumerations to and from their text forms. Init publishes the name map through an
 * atomic pointer and SoTypeFromString reads it without a lock; until Init has run, every name
 * gives 0. The String and Supported functions need no set-up.
 */
#include "models/am/constants/constants.h"

#include <atomic>
#include <map>

#include "base/once.h"

namespace sv::models::am::constants {

namespace {

using NameMap = std::map<std::string, SoType, std::less<>>;

// Published once by Init and only read afterwards.
std::atomic<const NameMap*> soTypeByName{nullptr};

}  // namespace

void Init() {
    static base::Once once;
    once.Do([] {
        // Static, so the published pointer stays valid after the lambda returns.
        static const NameMap names = {
            {"account", SoType::Account},
            {"domain", SoType::Domain},
            {"sender_email", SoType::SenderEmail},
            {"script", SoType::Script},
        };
        // Pairs with the acquire load in SoTypeFromString: a reader that sees the pointer also
        // sees the filled map.
        soTypeByName.store(&names, std::memory_order_release);
    });
}

std::string String(SoType t) {
    switch (t) {
        case SoType::Account:
            return "account";
        case SoType::Domain:
            return "domain";
        case SoType::SenderEmail:
            return "sender_email";
        case SoType::Script:
            return "script";
    }
    // Reached by values without an enumerator, such as the 0 that SoTypeFromString gives for an
    // unknown name.
    return "undefined";
}

bool Supported(SoType t) {
    const auto v = static_cast<uint64_t>(t);
    return v >= 1 && v <= 4;
}

std::string String(SoWBListType t) {
    switch (t) {
        case SoWBListType::Whitelist:
            return "whitelist";
        case SoWBListType::Blacklist:
            return "blacklist";
    }
    return "unsupported";
}

bool Supported(SoWBListType t) {
    const auto v = static_cast<uint64_t>(t);
    return v == 1 || v == 2;
}

SoType SoTypeFromString(std::string_view name) {
    const NameMap* names = soTypeByName.load(std::memory_order_acquire);
    if (names == nullptr) return SoType{0};
    auto it = names->find(name);
    return it == names->end() ? SoType{0} : it->second;
}

}  // namespace sv::models::am::constants
