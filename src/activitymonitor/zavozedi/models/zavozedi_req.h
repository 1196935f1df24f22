#pragma once
// The analysis request the spam filter posts for every outgoing message, also carried inside a held message.
//
//   ZavozediReq req;                            // a JSON null leaves it as it is
//   std::optional<ZavozediReq> maybe;           // a JSON null leaves it empty
//   auto st = base::json::Unmarshal(text, maybe);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::activitymonitor::zavozedi::models {

// One sender of an account. Absent texts are left out of the JSON; an empty text is kept and written.
struct SenderInfo {
    std::optional<std::string> DomainName{};
    std::optional<std::string> MailFrom{};  // the envelope sender address

    bool operator==(const SenderInfo&) const = default;
};

struct AccountInfo {
    std::string Name{};  // the hosting account
    std::vector<models::SenderInfo> SenderInfo{};

    bool operator==(const AccountInfo&) const = default;
};

// The most recipients a verdict request may name: far above any real message, and low enough that the hourly and
// daily sums of the counters cannot overflow.
inline constexpr int64_t kMaxRcptCount = 1'000'000;

struct ZavozediReq;

// The most sender objects a verdict request may name: a message forwarded to 100 recipients (the least number an
// SMTP server must take for one message), each through an account of its own with the address it forwards as and
// that address's domain, and a script. A real message names a handful; every object named costs the verdict
// statements on the database, so a request naming more is refused before any of them.
inline constexpr int64_t kMaxSenderObjects = 100 * 3 + 1;
// Each account, each sender entry twice (its address and its domain), and the script when there is one.
int64_t SenderObjectsNamed(const ZavozediReq& req);

struct ZavozediReq {
    std::vector<AccountInfo> Accounts{};
    std::optional<std::string> AuthName{};  // the authenticated sender
    bool Forwarded = false;
    int64_t RcptCount = 0;                    // 1 to kMaxRcptCount in a verdict request
    std::optional<std::string> ScriptName{};  // the sending script

    bool operator==(const ZavozediReq&) const = default;
};

// JSON keys: "domain_name", "mail_from"; "name", "sender_info"; "accounts", "auth_name", "forwarded",
// "rcpt_count", "script_name". Lists that are empty are written as null.
void WriteJSON(base::json::ObjectWriter& w, const SenderInfo& v);
void WriteJSON(base::json::ObjectWriter& w, const AccountInfo& v);
void WriteJSON(base::json::ObjectWriter& w, const ZavozediReq& v);
void ReadJSON(base::json::Reader& r, SenderInfo& v);
void ReadJSON(base::json::Reader& r, AccountInfo& v);
void ReadJSON(base::json::Reader& r, ZavozediReq& v);

}  // namespace sv::activitymonitor::zavozedi::models
