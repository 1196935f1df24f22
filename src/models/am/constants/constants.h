#pragma once
// The activity monitor's enumerations: sender-object kinds, list types, message types and limit modes.
#include <cstdint>
#include <string>
#include <string_view>

namespace sv::models::am::constants {

// The kind of a sender object; its text form ("account", ...) is also the kind's name in the list table, the API
// and the logs. Values outside 1-4 occur (unknown names map to 0) and read as "undefined".
enum class SoType : uint64_t { Account = 1, Domain = 2, SenderEmail = 3, Script = 4 };

enum class SoWBListType : uint64_t { Whitelist = 1, Blacklist = 2 };

enum class MessageType : int64_t { Ham = 0, Spam = 1 };

enum class LimitMode : int64_t {
    BySender = 1,      // a message counts once
    ByRecipients = 2,  // a message counts once per recipient
};
inline constexpr LimitMode LimitModeBySender = LimitMode::BySender;
inline constexpr LimitMode LimitModeByRecipients = LimitMode::ByRecipients;

// "account", "domain", "sender_email", "script"; "undefined" for any other value.
std::string String(SoType t);
bool Supported(SoType t);
// "whitelist", "blacklist"; "unsupported" for any other value.
std::string String(SoWBListType t);
bool Supported(SoWBListType t);

// The kind of an exact name ("account", "domain", "sender_email", "script"); 0 for any other text.
SoType SoTypeFromString(std::string_view name);

// Builds the name-to-kind map; part of the activity-monitor set-up (models::am::Init), safe to call again.
void Init();

}  // namespace sv::models::am::constants
