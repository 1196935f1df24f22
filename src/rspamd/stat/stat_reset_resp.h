#pragma once
// The action counters the controller's "statreset" answers (since the previous reset) and its uptime.
#include <cstdint>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::rspamd::stat {

struct ActionCounters {
    int64_t AddHeader = 0;       // "add_header" (read also as "add header")
    int64_t Greylist = 0;        // "greylist"
    int64_t NoActionint = 0;     // "no action"
    int64_t Reject = 0;          // "reject"
    int64_t RewriteSubject = 0;  // "rewrite subject"
    int64_t SoftReject = 0;      // "soft reject"

    bool operator==(const ActionCounters&) const = default;
};

struct StatResetResp {
    ActionCounters Actions;  // "actions"
    int64_t Uptime = 0;      // "uptime"

    // All six action counters are zero; the uptime does not count.
    bool Empty() const;
    // The %v form: "{{0 0 100001 0 0 0} 3600}".
    std::string String() const;

    bool operator==(const StatResetResp&) const = default;
};

void ReadJSON(base::json::Reader& r, ActionCounters& v);
void WriteJSON(base::json::ObjectWriter& w, const ActionCounters& v);
void ReadJSON(base::json::Reader& r, StatResetResp& v);
void WriteJSON(base::json::ObjectWriter& w, const StatResetResp& v);

}  // namespace sv::rspamd::stat
