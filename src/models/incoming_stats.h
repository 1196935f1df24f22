#pragma once
// The spam filter's per-account incoming-filtration counters, as the statistics collector stores them in
// incoming_statistics, read back per UTC day, and their 30-day retention.
//
//   auto days = models::GetDailyStats(7, /*withDomains=*/false, /*withAccounts=*/true, std::nullopt);
//   // newest day first; each day's "accounts" has one entry per (account, domain) of that day
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/writer.h"

namespace sv::models {

// One (day, account, domain) group, named by its account or by its domain.
struct Entity {
    std::string Name;
    int64_t Total = 0;
    int64_t Ham = 0;
    int64_t Spam = 0;

    bool operator==(const Entity&) const = default;
};

struct DailyStats {
    int64_t Date = 0;  // Unix seconds of the day's midnight UTC
    int64_t RejectCount = 0;
    int64_t NoActionCount = 0;
    std::vector<Entity> Accounts;  // only when asked for; [] otherwise
    std::vector<Entity> Domains;   // only when asked for; [] otherwise
    int64_t Total = 0;

    bool operator==(const DailyStats&) const = default;
};

void WriteJSON(base::json::ObjectWriter& w, const Entity& e);
void WriteJSON(base::json::ObjectWriter& w, const DailyStats& d);

// The rows created on or after the UTC date `days` days before today (0: today only), of one account when given,
// one record per day, newest first; an empty list when there are none. Entries are never merged by name.
[[nodiscard]] base::Result<std::vector<DailyStats>> GetDailyStats(int64_t days, bool withDomains, bool withAccounts,
                                                                  const std::optional<std::string>& account);

// Removes the rows created before the start of the UTC day 30 days back; that day's rows all stay.
[[nodiscard]] base::Status CleanIncomingStats();

// The same answer from the plain statement over every row of the days asked for; GetDailyStats falls back to it
// when the kept sums cannot answer exactly. Its values are the day offset ("-7 days"), then the account.
[[nodiscard]] base::Result<std::vector<DailyStats>> GetDailyStatsPlain(int64_t days, bool withDomains,
                                                                       bool withAccounts,
                                                                       const std::optional<std::string>& account);
std::string DailyStatsSQL(bool withAccount);
// The statement over the kept sums: the days' (groups false) or the groups', of one account when asked. Its values
// are the day offset, then the account.
std::string DailyStatsKeptSQL(bool groups, bool withAccount);

}  // namespace sv::models
