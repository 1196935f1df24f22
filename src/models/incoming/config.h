#pragma once
// The incoming-filtration file shared with the rest of the product: the server-wide state and the accounts
// exempted from filtration.
//
//   {
//       "state": "enabled",
//       "disabled_accounts": [
//           "alice"
//       ]
//   }
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::models::incoming {

// Exactly "enabled" turns filtration on; anything else, "" included, leaves it off.
using State = std::string;
inline constexpr std::string_view kStateEnabled = "enabled";
inline constexpr std::string_view kStateDisabled = "disabled";

struct Config {
    incoming::State State;                      // "state", left out when empty
    std::vector<std::string> DisabledAccounts;  // "disabled_accounts", in the order added; left out when empty

    bool IsEnabled() const { return State == kStateEnabled; }
    bool operator==(const Config&) const = default;
};

// Other keys of the file are not kept.
void ReadJSON(base::json::Reader& r, Config& c);
void WriteJSON(base::json::ObjectWriter& w, const Config& c);

}  // namespace sv::models::incoming
