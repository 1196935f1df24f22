#pragma once
// The records of the account, default-settings and server-setting routes: an account's settings as the caller
// sees them, the body of the account PUT, and the readers of the request bodies.
//
//   {"name": "alice", "used_bytes_out": 10,
//    "limit_bytes": {"value": 104857600, "default": true}, "releases_limit": {"value": 3, "default": false},
//    "incoming_filtration_enabled": {"value": 1, "default": true}}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/request.h"
#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "log/log.h"
#include "models/account.h"
#include "models/account_defaults.h"
#include "models/account_params.h"
#include "models/incoming_stats.h"
#include "rspamd/stat/filtering_settings.h"

namespace sv::apiserver {

// One setting: the effective value, and whether it is the server default.
struct Setting {
    int64_t Value = 0;
    bool Default = false;

    bool operator==(const Setting&) const = default;
};

struct AccountSettings {
    std::string Name;                                  // "name", left out when empty
    int64_t UsedBytesOut = 0;                          // "used_bytes_out", left out when 0
    int64_t UsedBytesIn = 0;                           // "used_bytes_in", left out when 0
    std::optional<Setting> LimitBytes;                 // "limit_bytes", left out when none
    std::optional<Setting> ReleasesLimit;              // "releases_limit", null when none
    std::optional<Setting> IncomingFiltrationEnabled;  // "incoming_filtration_enabled", left out when none

    bool operator==(const AccountSettings&) const = default;
};

struct AccountSettingsResponse {
    std::vector<AccountSettings> Items;  // "items", [] when empty
    int64_t MaxCount = 0;                // "max_count"
};

// The body of the account PUT: a key that is absent or null is not sent.
struct putAccountSettingsReq {
    std::optional<int64_t> LimitBytes;                 // "limit_bytes"
    std::optional<int64_t> ReleasesLimit;              // "releases_limit"
    std::optional<int64_t> IncomingFiltrationEnabled;  // "incoming_filtration_enabled"
};

// {"account": ..., "items": [...], "max_count": days}
struct AccountIncomingStatsResponse {
    std::string Account;
    std::vector<models::DailyStats> Items;
    int64_t MaxCount = 0;
};
// {"items": [...], "max_count": days}
struct ServerIncomingStatsResponse {
    std::vector<models::DailyStats> Items;
    int64_t MaxCount = 0;
};
struct IsIncomingEnabledResponse {
    bool IsEnabled = false;  // "is_enabled"
};
struct UnixUsersResponse {
    std::vector<std::string> Items;  // "items", [] when empty
};

void WriteJSON(base::json::ObjectWriter& w, const Setting& s);
void WriteJSON(base::json::ObjectWriter& w, const AccountSettings& a);
void WriteJSON(base::json::ObjectWriter& w, const AccountSettingsResponse& r);
void ReadJSON(base::json::Reader& r, putAccountSettingsReq& req);
void WriteJSON(base::json::ObjectWriter& w, const AccountIncomingStatsResponse& r);
void WriteJSON(base::json::ObjectWriter& w, const ServerIncomingStatsResponse& r);
void WriteJSON(base::json::ObjectWriter& w, const IsIncomingEnabledResponse& r);
void WriteJSON(base::json::ObjectWriter& w, const UnixUsersResponse& r);

// An account of the model (defaults filled in) as the caller sees it.
AccountSettings toNewAccount(const models::Account& a);
std::optional<AccountSettingsResponse> toNewAccountResponse(const std::optional<models::AccountResponse>& r);

// The body of the account PUT as the record Upsert takes (named after accountName, every unsent field 0) and the
// keys that were sent. Errors are the decoder's: the body must be exactly one JSON value.
struct AccountUpdate {
    models::Account account;
    models::SentFields sent;
};
[[nodiscard]] base::Result<AccountUpdate> decodeAccountSettingsBody(std::string_view body, std::string accountName);

// The defaults POST body: decoded, then checked entry by entry ("settings are empty", "undefined setting '%s'",
// "setting %q has vallue %d (less than zero)"; -1 passes for incoming_filtration_enabled only, limit_bytes and
// releases_limit must be 0 or more). A body that does not decode is logged at debug level
// ("request data") and fails with "failed to unmarshal body: %v".
[[nodiscard]] base::Result<models::AccountDefaultSettings> decodeDefaultSettingsBody(std::string_view body,
                                                                                     const log::Logger& logger);

// Reads the whole body of the defaults POST and decodes it as above; a body that cannot be read is reported and
// fails with "failed to read body: %v". Every failure answers 400.
[[nodiscard]] base::Result<models::AccountDefaultSettings> validateDefaultSettingsRequest(Request& r,
                                                                                          const log::Logger& logger);

// The attachment-filter PUT body by its Content-Type: "application/json" or "text/javascript" (parameters after
// ";" and blanks ignored), of which the first JSON value is read; an absent key, {} or null leave the switch off.
// Any other type, none, or an empty body fails.
[[nodiscard]] base::Result<rspamd::stat::FilteringSettings> bindFilteringSettings(std::string_view contentType,
                                                                                  std::string_view body);

// "since_days": a signed decimal; "" gives 7. Fails as strconv.Atoi does ("strconv.Atoi: parsing \"x\": invalid
// syntax", "... value out of range").
[[nodiscard]] base::Result<int64_t> parseSinceDays(std::string_view value);

}  // namespace sv::apiserver
