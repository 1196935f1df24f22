/*
 * Loads an object's ham and spam counts for a period and answers later questions from what was
 * loaded. populateInfo puts shared read-only records into populatedSet_, taken from the daily and
 * hourly aggregates or from the raw buckets, and getMessages reads them back. Id has to be set
 * before a load, since the queries select by it. Raw counts are read for the server's current
 * limit mode, and the sums built here saturate and log a warning when they were held.
 */
#include "models/am/sender_object.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "db/db.h"
#include "log/log.h"
#include "models/am/aggregation_cache.h"
#include "models/am/clock.h"
#include "models/am/errors.h"
#include "models/am/serverlimits/server_limits.h"
#include "models/am/tables.h"

namespace sv::models::am {

namespace {

using constants::LimitMode;
using constants::MessageType;

// The raw counts read the buckets that triggers keep beside so_stats (so_stats_buckets, DESIGN.md "Kept tables"; a
// verdict's row reaches them through migration 0010's insert path; RawCountPlain is the statement they stand for):
// the whole minutes inside the bound (span 60), then the timestamps of the edge minute (span 1). The numbers are
// those of the rows' own aggregate, read from at most the window's minutes and one minute of timestamps however
// many rows an object has; they are added here, saturating. ?1 the object, ?2 the first whole minute, ?3 the bound.
// Recent raw rows: timestamp >= the start of the previous UTC hour (UTC midnight during hour 0), where the hourly
// fold stops. Last hour: timestamp > now - 3600.
constexpr const char* kRecentByRecipients =
    "SELECT ham_sum, spam_sum FROM so_stats_buckets WHERE so_id = ?1 AND span = 60 AND ts >= ?2 UNION ALL "
    "SELECT ham_sum, spam_sum FROM so_stats_buckets WHERE so_id = ?1 AND span = 1 AND ts >= ?3 AND ts < ?2";
// Counting by sender adds rows where the recipient form adds their counts. UNION ALL is required:
// UNION would merge two minutes that happen to have the same pair of numbers and lose one of them.
constexpr const char* kRecentBySenders =
    "SELECT ham_rows, spam_rows FROM so_stats_buckets WHERE so_id = ?1 AND span = 60 AND ts >= ?2 UNION ALL "
    "SELECT ham_rows, spam_rows FROM so_stats_buckets WHERE so_id = ?1 AND span = 1 AND ts >= ?3 AND ts < ?2";
// The last hour excludes its bound, hence ts > ?3 here against ts >= ?3 in the recent form.
constexpr const char* kLastHourByRecipients =
    "SELECT ham_sum, spam_sum FROM so_stats_buckets WHERE so_id = ?1 AND span = 60 AND ts >= ?2 UNION ALL "
    "SELECT ham_sum, spam_sum FROM so_stats_buckets WHERE so_id = ?1 AND span = 1 AND ts > ?3 AND ts < ?2";
constexpr const char* kLastHourBySenders =
    "SELECT ham_rows, spam_rows FROM so_stats_buckets WHERE so_id = ?1 AND span = 60 AND ts >= ?2 UNION ALL "
    "SELECT ham_rows, spam_rows FROM so_stats_buckets WHERE so_id = ?1 AND span = 1 AND ts > ?3 AND ts < ?2";

// The statements the bucket reads stand in for, [by recipients][last hour]: ?1 the object, ?2 now. Recent raw rows
// from the start of the previous UTC hour on (UTC midnight during hour 0), the last hour's strictly after now - 3600.
#define SV_RECENT_RAW_BOUND "CASE WHEN ?2 % 86400 < 3600 THEN ?2 - ?2 % 86400 ELSE ?2 - ?2 % 3600 - 3600 END"
// The bound written in SQL here must stay in step with recentRawBound, or the two ways of counting
// would cover different rows.
constexpr const char* kRawCountPlain[2][2] = {
    {"SELECT COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END) FROM so_stats "
     "WHERE so_id = ?1 AND timestamp >= " SV_RECENT_RAW_BOUND,
     "SELECT COUNT(CASE WHEN ham_count != 0 THEN 1 END), COUNT(CASE WHEN spam_count != 0 THEN 1 END) FROM so_stats "
     "WHERE so_id = ?1 AND timestamp > ?2 - 3600"},
    {"SELECT COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0) FROM so_stats WHERE so_id = ?1 AND "
     "timestamp >= " SV_RECENT_RAW_BOUND,
     "SELECT COALESCE(SUM(ham_count), 0), COALESCE(SUM(spam_count), 0) FROM so_stats WHERE so_id = ?1 AND "
     "timestamp > ?2 - 3600"},
};
#undef SV_RECENT_RAW_BOUND

void warnSaturated(const std::string& id, const char* what) {
    log::Instance().Warn("sum of counts past the 64-bit range, saturated at 9223372036854775807",
                         {log::String("soId", id), log::String("counts", what)});
}

// The second remainder keeps the offset non-negative for times before 1970: 125 gives 120, and -5
// gives -60 rather than 0.
int64_t floorMinute(int64_t t) { return t - (((t % 60) + 60) % 60); }

// At 100000 the hour began at 97200, so the bound is 93600. At 86500 the hour and the day both
// began at 86400, and the bound stays there instead of reaching into the day before.
int64_t recentRawBound(int64_t now) {
    const int64_t hourStart = now - (((now % 3600) + 3600) % 3600);
    const int64_t dayStart = now - (((now % 86400) + 86400) % 86400);
    return hourStart == dayStart ? dayStart : hourStart - 3600;
}

}  // namespace

std::string NewSenderObjectId() {
    // The generator is not thread-safe: one per thread.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

// Limits holds the effective value, so a limit that equals the current default does not count as
// an exclusion.
bool senderObject::LimitsIsExclusion() const {
    return Limits != serverlimits::CachedInstance().GetServerLimitForSO(Type);
}

int64_t senderObject::GetHamMessages(TimePeriod period) const { return getMessages(period, MessageType::Ham); }

int64_t senderObject::GetSpamMessages(TimePeriod period) const { return getMessages(period, MessageType::Spam); }

// Null means the period was not loaded, which differs from a loaded record of zeros.
std::shared_ptr<const MessagesStat> senderObject::GetStat(TimePeriod period) const {
    auto it = populatedSet_.find(period);
    return it == populatedSet_.end() ? nullptr : it->second;
}

bool senderObject::isPopulatedForPeriod(TimePeriod period) const { return populatedSet_.contains(period); }

void senderObject::setPopulatedForPeriod(TimePeriod period, std::shared_ptr<const MessagesStat> stat) {
    populatedSet_[period] = std::move(stat);
}

// Statistics and the minimum timestamp are left out, so a copy loads its own and does not answer
// with old counts.
void senderObject::copyIdentityFrom(const senderObject& o) {
    Id = o.Id;
    Name = o.Name;
    Type = o.Type;
    Limits = o.Limits;
    Whitelisted = o.Whitelisted;
}

int64_t senderObject::getMessages(TimePeriod period, MessageType t) const {
    // A record for the period itself wins. Without one, the parts of periodAllTheTime are added
    // from whatever is loaded, and other periods give 0 with no sign that nothing was loaded.
    if (auto stat = GetStat(period)) return stat->GetSum().GetCount(t);
    if (period != periodAllTheTime) return 0;
    int64_t n = 0;
    bool held = false;
    for (TimePeriod part : {periodDailyAggregated, periodHourlyAggregated, periodRecentRaw}) {
        if (auto stat = GetStat(part)) n = SaturatingAdd(n, stat->GetSum().GetCount(t), &held);
    }
    if (held) warnSaturated(Id, "all the time");
    return n;
}

base::Status senderObject::populateRawCount(const base::Context& ctx, TimePeriod period) {
    // Read once, so the statement chosen and the counters filled below belong to the same mode
    // even if the mode changes during the query.
    const LimitMode mode = serverlimits::CachedInstance().GetLimitMode();
    const bool byRecipients = mode == LimitMode::ByRecipients;
    const int64_t now = NowUnix();
    const char* sql = nullptr;
    int64_t bound = 0;
    int64_t firstMinute = 0;  // the first minute wholly inside the bound
    if (period == periodRecentRaw) {
        sql = byRecipients ? kRecentByRecipients : kRecentBySenders;
        bound = recentRawBound(now);
        // recentRawBound lies on a whole hour, so the first minute is the bound itself and the
        // single-second range of the query is empty.
        firstMinute = floorMinute(bound) == bound ? bound : floorMinute(bound) + 60;
    } else {
        sql = byRecipients ? kLastHourByRecipients : kLastHourBySenders;
        bound = now - 3600;
        // Always the following minute, as the bound's own second is excluded. At now 10000 the
        // bound is 6400 and this is 6420: whole minutes count from 6420, single seconds from 6401
        // to 6419. A bound of 6360 also gives 6420, with seconds 6361 to 6419.
        firstMinute = floorMinute(bound) + 60;
    }
    int64_t ham = 0, spam = 0;
    bool held = false;
    // An object without buckets yields no rows; both sums stay 0 and a record of zeros is still
    // stored, so the period counts as loaded.
    SV_TRY(db::AMDB().ForEach(ctx, sql, {Id, firstMinute, bound}, [&](const db::Row& row) -> base::Status {
        int64_t h = 0, s = 0;
        if (auto st = row.Scan(h, s); !st) return st;
        ham = SaturatingAdd(ham, h, &held);
        spam = SaturatingAdd(spam, s, &held);
        return base::Ok();
    }));
    if (held) warnSaturated(Id, period == periodRecentRaw ? "recent raw" : "last hour");
    MessagesStatItem item;
    // Just the pair of the mode in use is filled. If the server's mode changes afterwards,
    // GetCount reads the other pair of this record and finds 0.
    if (byRecipients) {
        item.HamCountByRecipients = ham;
        item.SpamCountByRecipients = spam;
    } else {
        item.HamCountBySenders = ham;
        item.SpamCountBySenders = spam;
    }
    auto stat = std::make_shared<MessagesStat>();
    stat->sum = item;
    // Reached after a complete read, so a failed query leaves the period unloaded and a later
    // populateInfo tries again.
    setPopulatedForPeriod(period, std::move(stat));
    return base::Ok();
}

// Counts straight from so_stats, in the mode the caller names rather than the server's. Periods
// other than periodLastHour are counted as recent raw rows. The result is returned without
// entering a populated set.
base::Result<std::pair<int64_t, int64_t>> RawCountPlain(const base::Context& ctx, const std::string& id,
                                                        TimePeriod period, bool byRecipients) {
    const char* sql = kRawCountPlain[byRecipients ? 1 : 0][period == periodLastHour ? 1 : 0];
    std::pair<int64_t, int64_t> out;
    SV_TRY(db::AMDB().Get(ctx, sql, {id, NowUnix()}, out.first, out.second));
    return out;
}

void senderObject::buildPopulatedAllTheTime() {
    auto all = std::make_shared<MessagesStat>();
    all->PeriodStats.emplace();
    // A total of zeros makes GetSum add up the entries instead, so the total need not be computed
    // here.
    all->sum = MessagesStatItem{};
    auto daily = GetStat(periodDailyAggregated);
    auto hourly = GetStat(periodHourlyAggregated);
    auto recent = GetStat(periodRecentRaw);
    // The map is copied because the daily record is shared and read-only, while this one gets
    // another entry.
    if (daily && daily->PeriodStats) *all->PeriodStats = *daily->PeriodStats;
    // Hourly and recent counts become one entry at today's UTC midnight, which replaces a daily
    // entry with the same key.
    MessagesStatItem today;
    bool held = false;
    // The addition stands left of the ||, so it runs even when held is already true; the other way
    // round it could be skipped.
    if (hourly) held = today.AddSaturating(hourly->GetSum()) || held;
    if (recent) held = today.AddSaturating(recent->GetSum()) || held;
    if (held) warnSaturated(Id, "today");
    (*all->PeriodStats)[UTCMidnight(Now())] = today;
    setPopulatedForPeriod(periodAllTheTime, std::move(all));
}

base::Status senderObject::populateMinTimestamp(const base::Context& ctx) {
    // A table name cannot be a bound parameter, so it is joined into the statement from the fixed
    // per-kind table. An empty name marks a kind without one.
    const std::string& table = DailyStatTable(Type);
    if (table.empty()) return base::Fail(ErrUnknownSenderObjectType());
    int64_t minTs = 0;
    // MIN over no rows is NULL, which COALESCE turns into 0, so 0 stands for an object with no
    // daily rows. The cast is needed because strftime returns text: a first day of 1970-01-02
    // gives 86400.
    SV_TRY(db::AMDB().Get(
        ctx, "SELECT COALESCE(CAST(strftime('%s', MIN(day)) AS INTEGER), 0) FROM " + table + " WHERE id = ?", {Id},
        minTs));
    // Kept outside populatedSet_, so asking for periodMinTimestamp again repeats the query.
    minTimestamp_ = minTs;
    return base::Ok();
}

base::Status senderObject::populateInfo(const base::Context& ctx, TimePeriod period) {
    if (period == periodNone || isPopulatedForPeriod(period)) return base::Ok();
    if (period == periodAllTheTime) {
        // Each part is stored as soon as it is read. After an error in a later part, the next call
        // goes on from there without reading the earlier ones again.
        if (!isPopulatedForPeriod(periodDailyAggregated)) {
            SV_ASSIGN_OR_RETURN(auto daily, GetDailyAggregationStatForSenderObject(ctx, Id, Type));
            setPopulatedForPeriod(periodDailyAggregated, std::move(daily));
        }
        if (!isPopulatedForPeriod(periodHourlyAggregated)) {
            SV_ASSIGN_OR_RETURN(auto hourly, GetHourlyAggregationStatForSenderObject(ctx, Id, Type));
            setPopulatedForPeriod(periodHourlyAggregated, std::move(hourly));
        }
        // Recent raw comes last because buildPopulatedAllTheTime merges all three records and
        // would miss one loaded after it.
        if (!isPopulatedForPeriod(periodRecentRaw)) {
            SV_TRY(populateRawCount(ctx, periodRecentRaw));
            buildPopulatedAllTheTime();
        }
        return base::Ok();
    }
    if (period == periodLastHour) return populateRawCount(ctx, periodLastHour);
    if (period == periodMinTimestamp) return populateMinTimestamp(ctx);
    // Periods that are loaded just as parts of periodAllTheTime succeed here without loading
    // anything, so GetStat stays null for them.
    return base::Ok();
}

}  // namespace sv::models::am
