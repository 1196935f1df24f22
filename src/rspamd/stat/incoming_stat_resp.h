#pragma once
// The controller's per-account incoming-filtration counters ("sv/in_stat").
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::rspamd::stat {

struct DomainStat {
    std::string Domain;    // "domain"
    int64_t Reject = 0;    // "reject"
    int64_t NoAction = 0;  // "no_action"

    bool operator==(const DomainStat&) const = default;
};

struct RspamdIncomingStatResp {
    std::string Account;              // "account"
    std::vector<DomainStat> Domains;  // "domains"

    bool operator==(const RspamdIncomingStatResp&) const = default;
};

void ReadJSON(base::json::Reader& r, DomainStat& v);
void WriteJSON(base::json::ObjectWriter& w, const DomainStat& v);
void ReadJSON(base::json::Reader& r, RspamdIncomingStatResp& v);
// An absent list of domains is written as null.
void WriteJSON(base::json::ObjectWriter& w, const RspamdIncomingStatResp& v);

}  // namespace sv::rspamd::stat
