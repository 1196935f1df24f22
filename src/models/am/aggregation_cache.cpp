/*
 * Turns the daily and hourly count rows of a sender object into one record with a total. Both
 * getters choose the table by object type and share one reader; the daily getter asks the
 * process-wide cache first and stores what it read, while the hourly getter queries each time. A
 * daily load must read the drop generation, query and put in that order, or counts read before a
 * drop could stay cached after it.
 */
#include "models/am/aggregation_cache.h"

#include <time.h>

#include <cstdio>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "db/db.h"
#include "log/log.h"
#include "models/am/clock.h"
#include "models/am/errors.h"
#include "models/am/internal/aggregation_cache.h"
#include "models/am/tables.h"

namespace sv::models::am {

namespace {

using constants::SoType;

// The static is built once, on the first call, even when several threads arrive together.
aggregationCache& dailyAggregationCache() {
    // Never destroyed: requests may still read it while the process exits.
    static auto* c = new aggregationCache;
    return *c;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" read as UTC.
bool parseUTC(const std::string& text, bool withTime, SysTime& out) {
    // Zeroed, so a text with only a day keeps hour, minute and second at 0 and gives midnight.
    struct tm tm {};
    int n = 0;
    char tail = 0;
    int matched = 0;
    if (withTime) {
        // %n stores the characters read so far and does not add to the result. Trailing text lets
        // %c match, which makes the result 7 and refuses the key; the length check also refuses
        // text behind an embedded NUL, where sscanf stops.
        matched = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                              &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n, &tail);
        if (matched != 6 || static_cast<size_t>(n) != text.size()) return false;
    } else {
        matched = std::sscanf(text.c_str(), "%4d-%2d-%2d%n%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &n, &tail);
        if (matched != 3 || static_cast<size_t>(n) != text.size()) return false;
    }
    // struct tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2, 5.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC whatever the time zone of the process; mktime would shift the
    // key by the local offset.
    out = std::chrono::system_clock::from_time_t(::timegm(&tm));
    return true;
}

// Reads rows of (key, four counters) into a record with its total.
base::Result<std::shared_ptr<const MessagesStat>> readAggregates(const base::Context& ctx, const std::string& sql,
                                                                 const db::Args& args, bool hourly,
                                                                 const std::string& failure, SoType soType,
                                                                 const std::string& id) {
    auto wrap = [&](const base::Error& cause) {
        return base::Wrap(cause, "failed to get {} aggregation for {} {}", failure, constants::String(soType),
                          base::Quote(id));
    };
    auto rows = db::AMDB().Query(ctx, sql, args);
    if (!rows) return base::Fail(wrap(rows.error()));
    auto stat = std::make_shared<MessagesStat>();
    // An object without rows gets an empty map, not an absent one.
    stat->PeriodStats.emplace();
    MessagesStatItem total;
    while (rows->Next()) {
        const db::Row& row = rows->Current();
        std::string key;
        MessagesStatItem item;
        SV_TRY(row.Scan(key, item.HamCountBySenders, item.SpamCountBySenders, item.HamCountByRecipients,
                        item.SpamCountByRecipients));
        SysTime when;
        if (!parseUTC(key, hourly, when)) {
            return base::Fail(base::Errorf("sql: Scan error on column index 0, name {}: unsupported time format {}",
                                           base::Quote(hourly ? "datetime" : "day"), base::Quote(key)));
        }
        (*stat->PeriodStats)[when] = item;
    }
    // A statement that stops with an error is a failed query: nothing partial is used.
    if (auto st = rows->Err(); !st) return base::Fail(wrap(st.error()));
    bool held = false;
    // AddSaturating stands left of the || so that it runs for each item. With held first, the
    // items after the first saturation would be left out of the total.
    for (const auto& [when, item] : *stat->PeriodStats) held = total.AddSaturating(item) || held;
    if (held) {
        log::Instance().Warn("sum of counts past the 64-bit range, saturated at 9223372036854775807",
                             {log::String("soId", id), log::String("counts", failure)});
    }
    stat->sum = total;
    return std::shared_ptr<const MessagesStat>(std::move(stat));
}

}  // namespace

std::shared_ptr<const MessagesStat> aggregationCache::getDailyAggregation(const std::string& id) const {
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
}

void aggregationCache::putDailyAggregation(const std::string& id, std::shared_ptr<const MessagesStat> stat,
                                           uint64_t seen) {
    // Called before mu_ is taken, so a hook can drop the cache itself without deadlocking.
    if (putHook_) putHook_();
    base::MutexLock lock(mu_);
    // The check and the store share one hold of mu_, under which drops also bump the generation,
    // so no drop can slip in between them.
    if (drops_.droppedSince(seen)) return;
    entries_[id] = std::move(stat);
}

void aggregationCache::dropDailyAggregation() {
    // Declared before the lock and so destroyed after it: the old records are released once mu_ is
    // free, and readers do not wait for that.
    std::map<std::string, std::shared_ptr<const MessagesStat>> old;
    base::MutexLock lock(mu_);
    drops_.bump();
    old.swap(entries_);
}

base::Result<std::shared_ptr<const MessagesStat>> GetDailyAggregationStatForSenderObject(const base::Context& ctx,
                                                                                         const std::string& id,
                                                                                         SoType soType) {
    aggregationCache& cache = dailyAggregationCache();
    // The id alone is the key and a hit returns before soType is looked at, so an id must not be
    // used by two kinds of object.
    if (auto cached = cache.getDailyAggregation(id)) return cached;
    const uint64_t seen = cache.dropGenerationNow();  // before the query
    const std::string& table = DailyStatTable(soType);
    // Table names cannot be bound as arguments and are joined into the SQL text, so a type without
    // a table has to stop here.
    if (table.empty()) return base::Fail(ErrUnknownSenderObjectType());
    auto stat = readAggregates(ctx,
                               "SELECT day, COALESCE(ham_count_by_senders, 0), COALESCE(spam_count_by_senders, 0), "
                               "COALESCE(ham_count_by_recipients, 0), COALESCE(spam_count_by_recipients, 0) FROM " +
                                   table + " WHERE id = ?",
                               {id}, false, "daily", soType, id);
    // A failed load returns before the put, so the next call queries again.
    if (!stat) return stat;
    cache.putDailyAggregation(id, *stat, seen);
    return stat;
}

base::Result<std::shared_ptr<const MessagesStat>> GetHourlyAggregationStatForSenderObject(const base::Context& ctx,
                                                                                          const std::string& id,
                                                                                          SoType soType) {
    // date() cuts the stored text to its day: at 2024-03-05 14:20 UTC a row of 2024-03-05 00:00:00
    // matches and one of 2024-03-04 23:00:00 does not.
    const std::string& table = HourlyStatTable(soType);
    if (table.empty()) return base::Fail(ErrUnknownSenderObjectType());
    // Text against text: datetime holds "YYYY-MM-DD HH:00:00".
    return readAggregates(ctx,
                          "SELECT datetime, COALESCE(ham_count_by_senders, 0), COALESCE(spam_count_by_senders, 0), "
                          "COALESCE(ham_count_by_recipients, 0), COALESCE(spam_count_by_recipients, 0) FROM " +
                              table + " WHERE id = ? AND date(datetime) = date(?, 'unixepoch')",
                          {id, NowUnix()}, true, "hourly", soType, id);
}

void DropDailyAggregationCache() { dailyAggregationCache().dropDailyAggregation(); }

namespace internal {
// Goes through the same drop, so a load already under way cannot put its older record back
// afterwards.
void ResetDailyAggregationCache() { dailyAggregationCache().dropDailyAggregation(); }
void SetDailyAggregationPutHookForTesting(std::function<void()> hook) {
    dailyAggregationCache().setPutHookForTesting(std::move(hook));
}
}  // namespace internal

}  // namespace sv::models::am
