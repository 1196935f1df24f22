#pragma once
// The statistics records of the cleaner and of the spam filter's counters, in the JSON form the statistics server
// reads (keys in field order).
#include <cstdint>
#include <string>

#include "base/json/writer.h"

namespace sv::stat::metrics {

// One cleaner cycle.
struct cleanerCycle {
    std::string ZQVer;
    std::string ServerID;
    std::string ZEFA;
    int32_t Deleted = 0;
    int64_t StartTimestamp = 0;  // Unix seconds
    int64_t EndTimestamp = 0;
};

// The spam filter's action counters since the previous collection.
struct RspamdSample {
    std::string ZQVer;
    int64_t CTimestamp = 0;
    std::string ServerID;
    std::string ZEFA;
    int64_t AddHeader = 0;
    int64_t Greylist = 0;
    int64_t NoActionint = 0;
    int64_t Reject = 0;
    int64_t RewriteSubject = 0;
    int64_t SoftReject = 0;
    int64_t Uptime = 0;
};

// The incoming-filtration counters of one account and one of its domains.
struct RspamdIncomingSample {
    std::string ZQVer;
    std::string ServerID;
    std::string ZEFA;
    std::string Account;
    std::string DomainName;
    int64_t Reject = 0;
    int64_t NoAction = 0;

    bool operator==(const RspamdIncomingSample&) const = default;
};

void WriteJSON(base::json::ObjectWriter& w, const cleanerCycle& c);
void WriteJSON(base::json::ObjectWriter& w, const RspamdSample& s);
void WriteJSON(base::json::ObjectWriter& w, const RspamdIncomingSample& s);

}  // namespace sv::stat::metrics
