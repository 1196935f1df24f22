#pragma once
// One entry of the controller's scan history ("history").
#include <cstdint>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::rspamd::stat {

struct RspamdHistoryResp {
    int64_t UnixTime = 0;   // "unix_time"
    std::string ID;         // "id"
    std::string IP;         // "ip"
    std::string Action;     // "action"
    double Score = 0;       // "score"
    int64_t Size = 0;       // "size"
    double ScanTime = 0;    // "scan_time"
    std::string User;       // "user"
    std::string From;       // "from"
    std::string SpamClass;  // "spam_class"
    std::string RulesVer;   // "rules_ver"

    bool operator==(const RspamdHistoryResp&) const = default;
};

void ReadJSON(base::json::Reader& r, RspamdHistoryResp& v);
void WriteJSON(base::json::ObjectWriter& w, const RspamdHistoryResp& v);

}  // namespace sv::rspamd::stat
