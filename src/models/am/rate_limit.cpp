/*
 * Decides whether a message puts its sender over a limit and keeps so_rate_limited in step with
 * that. RateLimited loads the chain's statistics, decides from the edge object up to the account,
 * and records the object that caused a refusal in a transaction of its own. UpdateLimit changes a
 * stored limit and removes the record when the new limit is looser. GetRateLimitedSoIds lists the
 * records still inside the last hour.
 */
#include "models/am/rate_limit.h"

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "log/log.h"
#include "models/am/clock.h"
#include "models/am/errors.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "models/am/serverlimits/server_limits.h"
#include "models/am/so_cache.h"
#include "models/am/tables.h"

namespace sv::models::am {

using constants::SoType;

namespace {

constexpr const char* kSelectRateLimited = "SELECT so_id FROM so_rate_limited WHERE timestamp > ?";
constexpr const char* kFirstRecentStat =
    "SELECT timestamp FROM so_stats WHERE so_id = ? AND timestamp >= ? ORDER BY timestamp LIMIT 1";
// Keeps one row per object: a later refusal overwrites the timestamp rather than adding a row,
// which needs so_id to be unique in the table.
constexpr const char* kUpsertRateLimited =
    "INSERT INTO so_rate_limited (so_id, timestamp) VALUES (?, ?) "
    "ON CONFLICT(so_id) DO UPDATE SET timestamp = excluded.timestamp";
constexpr const char* kDeleteRateLimited = "DELETE FROM so_rate_limited WHERE so_id = ?";

// Limits != 0 && Limits < ham(period) + n.
bool overLimit(const senderObject& so, TimePeriod period, int64_t n) {
    // Reaching the limit is allowed, passing it is not: with Limits 100 and n 1, 99 counted
    // messages give 100 and pass, while 100 give 101 and are refused. A saturating sum matters
    // because a wrapped, negative one would read as under the limit.
    return so.Limits != 0 && so.Limits < SaturatingAdd(so.GetHamMessages(period), n);
}

int64_t countForDecision(int64_t count) {
    // Counting by sender treats a message as one unit however many recipients it has, so Count is
    // ignored in that mode.
    return serverlimits::CachedInstance().GetLimitMode() == constants::LimitModeBySender ? 1 : count;
}

// 0 is no limit, the loosest; otherwise a higher limit is looser.
bool looser(int64_t next, int64_t prev) {
    // The test of prev comes first, so going from no limit to no limit is not looser. Equal limits
    // are not looser either.
    if (prev == 0) return false;
    if (next == 0) return true;
    return next > prev;
}

// Records the cause in its own transaction; failures only logged on `logger`.
base::Status record(const base::Context& ctx, const senderObject& cause, const log::Logger& logger,
                    std::string_view failMsg) {
    // A failed Begin is returned, and RateLimited then passes that error up in place of its
    // verdict. A failed upsert or commit is logged and the verdict stands.
    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    if (auto st = cause.insertOrUpdateRateLimitedRecord(ctx, *tx); !st) {
        logger.Error(failMsg, {log::Err(st.error())});
    }
    if (auto st = tx->Commit(); !st) logger.Error(failMsg, {log::Err(st.error())});
    return base::Ok();
}

}  // namespace

int64_t SenderEmail::getCountForRLDecision() const { return countForDecision(Count); }
int64_t Script::getCountForRLDecision() const { return countForDecision(Count); }

RateLimitResult SenderEmail::decideOnLoaded(TimePeriod period) const {
    const int64_t n = getCountForRLDecision();
    if (overLimit(*this, period, n)) return {true, {SoType::SenderEmail, Name}};
    // An address with a limit of its own is judged by that limit alone. With a default of 100, an
    // own limit of 500 and 200 messages counted, the address passes and neither domain nor account
    // is looked at. The same rule at the domain shields it from the account's limit.
    if (!LimitsIsExclusion()) {
        if (overLimit(Domain, period, n)) return {true, {SoType::Domain, Domain.Name}};
        if (!Domain.LimitsIsExclusion() && overLimit(Domain.Account, period, n)) {
            return {true, {SoType::Account, Domain.Account.Name}};
        }
    }
    return {};
}

RateLimitResult Script::decideOnLoaded(TimePeriod period) const {
    const int64_t n = getCountForRLDecision();
    // The nearest object over its limit is named as the cause, even when the account is over its
    // limit too.
    if (overLimit(*this, period, n)) return {true, {SoType::Script, Name}};
    if (!LimitsIsExclusion() && overLimit(Account, period, n)) return {true, {SoType::Account, Account.Name}};
    return {};
}

base::Result<RateLimitResult> SenderEmail::RateLimited(const base::Context& ctx, TimePeriod period) {
    // Has to come before decideOnLoaded: a period that was not loaded reads as 0 messages, which
    // would pass almost any limit.
    if (auto st = Populate(ctx, period); !st) return base::Fail(base::Wrap(st.error(), "se populate failed"));
    const RateLimitResult res = decideOnLoaded(period);
    if (!res.RateLimited) return res;

    const log::Logger l = logger_.With({log::String("causeSo", constants::String(res.Cause.SoType))});
    l.Warn("limit exceeded", {log::Int("senderLimit", Limits), log::Int("domainLimit", Domain.Limits),
                              log::Int("accountLimit", Domain.Account.Limits),
                              log::Int("senderEmailMessages", GetHamMessages(periodLastHour)),
                              log::Int("domainMessages", Domain.GetHamMessages(periodLastHour)),
                              log::Int("accountMessages", Domain.Account.GetHamMessages(periodLastHour)),
                              log::Int("Count", getCountForRLDecision())});

    // The account is the starting value, so the two tests below need to handle just the domain and
    // the address.
    const senderObject* cause = &Domain.Account;
    if (res.Cause.SoType == SoType::Domain) cause = &Domain;
    if (res.Cause.SoType == SoType::SenderEmail) cause = this;
    SV_TRY(record(ctx, *cause, l, "failed to update rate limited table for rate limited object"));
    return res;
}

base::Result<RateLimitResult> Script::RateLimited(const base::Context& ctx, TimePeriod period) {
    if (auto st = Populate(ctx, period); !st) {
        return base::Fail(base::Wrap(st.error(), "script populate failed"));
    }
    const RateLimitResult res = decideOnLoaded(period);
    if (!res.RateLimited) return res;

    const log::Logger l = logger_.With({log::String("causeSo", constants::String(res.Cause.SoType))});
    l.Warn("limit exceeded", {log::Int("scriptLimit", Limits), log::Int("accountLimit", Account.Limits),
                              log::Int("Count", getCountForRLDecision())});

    // The cast gives both arms of the conditional a common type, which pointers to Script and
    // Account do not have by themselves.
    const senderObject* cause = res.Cause.SoType == SoType::Script ? static_cast<const senderObject*>(this) : &Account;
    SV_TRY(record(ctx, *cause, l, "script: failed to update rate limited table for rate limited object"));
    return res;
}

base::Status senderObject::insertOrUpdateRateLimitedRecord(const base::Context& ctx, db::Querier& tx) const {
    const int64_t now = NowUnix();
    int64_t t = now;
    int64_t first = 0;
    // The record takes the time of the object's earliest so_stats row in the last hour, so it
    // expires when that row leaves the window. At now 10000 with a first row at 7000, it is stored
    // as 7000 and GetRateLimitedSoIds lists it until now reaches 10600.
    if (auto st = tx.Get(ctx, kFirstRecentStat, {Id, now - 3600}, first); st) {
        // Having no recent row is an expected case and silently keeps the current time. Other
        // errors keep it as well, but are logged.
        t = first;
    } else if (!base::Is(st.error(), base::ErrNoRows())) {
        log::Instance()
            .With({log::String("component", "rlRecord")})
            .Error("failed to find timestamp of first rate limited object, going to use current time",
                   {log::Err(st.error())});
    }
    auto r = tx.Exec(ctx, kUpsertRateLimited, {Id, t});
    if (!r) return base::Fail(r.error());
    return base::Ok();
}

// Changes the stored limit and the cache, not this object: its Limits member keeps the old value
// until it is loaded again.
base::Status senderObject::UpdateLimit(const base::Context& ctx, int64_t limit) {
    soCache* cache = SoCacheInstance();
    if (cache != nullptr) cache->dropSenderObjectByName(Name, Type);
    const log::Logger l = log::Instance().With({log::String("method", "UpdateLimit")});
    // Before BEGIN: a first use of the server limits loads them in a transaction of its own.
    const int64_t def = serverlimits::CachedInstance().GetServerLimitForSO(Type);

    auto tx = db::AMDB().Begin(ctx);
    if (!tx) return base::Fail(tx.error());
    nlohmann::ordered_json so = {{"Id", Id},
                                 {"Name", Name},
                                 {"Type", static_cast<uint64_t>(Type)},
                                 {"Limits", Limits},
                                 {"Whitelisted", Whitelisted}};
    log::Instance().Debug("running UpdateLimit for so", {log::Raw("so", so.dump())});

    int64_t prev = 0;
    // Reads the previous limit inside the transaction, for the comparison below. It also proves
    // that the object exists, since the UPDATE's row count is not looked at.
    if (auto st = tx->Get(ctx, SelectLimitsQuery(Type), {Id}, prev); !st) {
        l.Error("failed to get previous limit", {log::Err(st.error())});
        if (base::Is(st.error(), base::ErrNoRows())) return base::Fail(ErrSenderObjectDoesNotExist());
        return base::Fail(st.error());
    }
    // A limit equal to the default is stored as -1, so the object follows later changes of the
    // default. With a default of 100, asking for 100 or for -1 stores the same value.
    const int64_t stored = (limit == def || limit == -1) ? -1 : limit;
    SV_TRY(tx->Exec(ctx, UpdateLimitsQuery(Type), {stored, Id}));

    // Only a looser limit can end the limited state; -1 stands for the default.
    const int64_t prevEffective = prev == -1 ? def : prev;
    const int64_t nextEffective = stored == -1 ? def : stored;
    // With a default of 100 and -1 stored before, a new limit of 150 is compared as 150 against
    // 100 and deletes the record; a new limit of 50 keeps it.
    if (looser(nextEffective, prevEffective)) {
        // A failed delete is logged and does not stop the new limit from being committed.
        if (auto r = tx->Exec(ctx, kDeleteRateLimited, {Id}); !r) {
            l.Error("failed to delete from so_rate_limited table", {log::Err(r.error())});
        }
    }
    if (auto st = tx->Commit(); !st) return st;
    // A verdict between the first drop and the commit may have cached the old limit again.
    if (cache != nullptr) cache->dropSenderObjectByName(Name, Type);
    l.Debug("limit has been updated", {log::String("soType", constants::String(Type)), log::Int("value", stored)});
    return base::Ok();
}

base::Result<std::vector<std::string>> GetRateLimitedSoIds(const base::Context& ctx, db::Querier& tx) {
    std::vector<std::string> ids;
    // Keeps a failed row read apart from a failed query. It is tested before st below, so a read
    // error is returned wrapped and without the query log line.
    std::optional<base::Error> scanErr;
    auto st = tx.ForEach(ctx, kSelectRateLimited, {NowUnix() - 3600}, [&](const db::Row& row) -> base::Status {
        std::string id;
        if (auto s = row.Scan(id); !s) {
            scanErr = s.error();
            return s;
        }
        ids.push_back(std::move(id));
        return base::Ok();
    });
    if (scanErr) return base::Fail(base::Wrap(*scanErr, "faield to scan id"));
    if (!st) {
        log::Instance().Error("failed to query DB", {log::String("query", kSelectRateLimited), log::Err(st.error())});
        return base::Fail(st.error());
    }
    return ids;
}

}  // namespace sv::models::am
