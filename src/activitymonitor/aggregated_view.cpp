#include "activitymonitor/aggregated_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "db/db.h"
#include "log/log.h"
#include "models/am/clock.h"
#include "models/am/constants/constants.h"
#include "models/am/rate_limit.h"
#include "models/am/serverlimits/server_limits.h"
#include "models/am/white_black_list.h"

namespace sv::activitymonitor {

namespace am = models::am;
using am::constants::SoType;

void WriteJSON(base::json::ObjectWriter& w, const SenderEmailSO& v) {
    w.Field("account_id", v.AccountId)
        .Field("domain_id", v.DomainId)
        .Field("exclusion", v.Exclusion)
        .Field("id", v.Id)
        .Field("limit", v.Limit)
        .Field("messages", v.Messages)
        .Field("name", v.Name)
        .Field("quarantined", v.Quarantined)
        .Field("rateLimited", v.RateLimited)
        .Field("whitelisted", v.Whitelisted);
}

void WriteJSON(base::json::ObjectWriter& w, const DomainSO& v) {
    w.Field("account_id", v.AccountId)
        .Field("exclusion", v.Exclusion)
        .Field("id", v.Id)
        .Field("limit", v.Limit)
        .Field("messages", v.Messages)
        .Field("name", v.Name)
        .Field("quarantined", v.Quarantined)
        .Field("rateLimited", v.RateLimited)
        .Field("sender_emails", v.SenderEmails)
        .Field("whitelisted", v.Whitelisted);
}

void WriteJSON(base::json::ObjectWriter& w, const ScriptSO& v) {
    w.Field("account_id", v.AccountId)
        .Field("exclusion", v.Exclusion)
        .Field("id", v.Id)
        .Field("limit", v.Limit)
        .Field("messages", v.Messages)
        .Field("name", v.Name)
        .Field("quarantined", v.Quarantined)
        .Field("rateLimited", v.RateLimited)
        .Field("whitelisted", v.Whitelisted);
}

void WriteJSON(base::json::ObjectWriter& w, const AccountSO& v) {
    w.Field("domains", v.Domains)
        .Field("exclusion", v.Exclusion)
        .Field("id", v.Id)
        .Field("limit", v.Limit)
        .Field("messages", v.Messages)
        .Field("name", v.Name)
        .Field("quarantined", v.Quarantined)
        .Field("rateLimited", v.RateLimited)
        .Field("scripts", v.Scripts)
        .Field("whitelisted", v.Whitelisted);
}

namespace {

const std::map<std::string, orderBy>& orderByTable() {
    static const std::map<std::string, orderBy> kTable = {
        {"", {"ASC", "", true}},
        {"messages+", {"ASC", "ham_count", false}},
        {"messages-", {"DESC", "ham_count", false}},
        {"quarantined+", {"ASC", "spam_count", false}},
        {"quarantined-", {"DESC", "spam_count", false}},
        {"limit+", {"ASC", "limits", false}},
        {"limit-", {"DESC", "limits", false}},
        {"whitelisted+", {"ASC", "", true}},
        {"whitelisted-", {"DESC", "", true}},
    };
    return kTable;
}

// Built before any request, like the table itself.
[[maybe_unused]] const bool kOrderByTableBuilt = (orderByTable(), true);

log::Logger viewLogger() { return log::Instance().With({log::String("component", "view")}); }

// One level of the tree: where its rows live and how its query reads. Every text here is fixed.
struct Level {
    const char* what;      // in "failed to select %s"
    const char* scanWhat;  // in "failed to scan %s"
    const char* table;     // the object table
    const char* parents;   // parent columns between id and name
    int parentCount;
    const char* nameColumn;
    const char* hourly;
    const char* daily;
    bool restricted;  // to the selected accounts
    bool paged;
};

const Level kAccounts{
    "accounts", "account", "so_accounts", "", 0, "account_name", "so_accounts_stat_hourly", "so_accounts_stat_daily",
    false,      true};
const Level kDomains{"domains",
                     "domain",
                     "so_domains",
                     "o.account_id, ",
                     1,
                     "domain_name",
                     "so_domains_stat_hourly",
                     "so_domains_stat_daily",
                     true,
                     false};
const Level kSenderEmails{"sender emails",
                          "sender emails",
                          "so_sender_emails",
                          "o.account_id, o.domain_id, ",
                          2,
                          "sender_email",
                          "so_sender_emails_stat_hourly",
                          "so_sender_emails_stat_daily",
                          true,
                          false};
const Level kScripts{"scripts",
                     "scripts",
                     "so_scripts",
                     "o.account_id, ",
                     1,
                     "script_name",
                     "so_scripts_stat_hourly",
                     "so_scripts_stat_daily",
                     true,
                     false};

// The raw source reads the buckets that triggers keep beside so_stats (so_stats_hour_buckets: one per hour;
// so_stats_buckets: one per minute, one per timestamp): the whole hours after since, the whole minutes of since's own
// hour after it, then the timestamps of since's own minute after it, so an object's raw total costs at most its hours
// in the window and about a hundred buckets more however many rows it has. A timestamp that is not a number is its
// own hour and minute and compares greater than every number, as in so_stats. Their numbers are the rows' own
// aggregate; a bucket sum that saturated (±(2^63-1)) is not, and an object with one in the window is summed from its
// rows. A since so near the 64-bit bounds that its hours would leave them reads the rows.
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();
constexpr int64_t kSaturatedLow = std::numeric_limits<int64_t>::min();

bool rawFromBuckets(int64_t since) { return since > kSaturatedLow + 7200 && since < kSaturated - 7200; }

int64_t firstWhole(int64_t since, int64_t span) { return since - (((since % span) + span) % span) + span; }

// The positions of a level statement's values; ?1 since, ?2 its first whole minute and ?3 its first whole hour
// always come first.
struct LevelParams {
    int accounts = 0;  // the page's accounts as a JSON array (restricted levels)
    int filter = 0;
    int limit = 0;
    int offset = 0;
    int count = 3;
};

LevelParams levelParams(const Level& l, bool filtered) {
    LevelParams p;
    if (l.restricted) p.accounts = ++p.count;
    if (filtered) p.filter = ++p.count;
    if (l.paged) {
        p.limit = ++p.count;
        p.offset = ++p.count;
    }
    return p;
}

// Whether an object has a row in one of its sources since ?1: the account page's test, one lookup per source.
std::string hasRowsSQL(const Level& l, const char* o, bool buckets) {
    std::string raw =
        buckets ? fmt::format(
                      "EXISTS (SELECT 1 FROM so_stats_buckets AS b WHERE b.so_id = {o}.id AND b.span = 60 "
                      "AND b.ts >= ?2) OR EXISTS (SELECT 1 FROM so_stats_buckets AS b WHERE b.so_id = {o}.id "
                      "AND b.span = 1 AND b.ts > ?1 AND b.ts < ?2)",
                      fmt::arg("o", o))
                : fmt::format("EXISTS (SELECT 1 FROM so_stats AS s WHERE s.so_id = {}.id AND s.timestamp > ?1)", o);
    return fmt::format(
        "({raw} OR EXISTS (SELECT 1 FROM {hourly} AS a WHERE a.id = {o}.id AND a.datetime >= datetime(?1, "
        "'unixepoch')) OR EXISTS (SELECT 1 FROM {daily} AS a WHERE a.id = {o}.id AND a.day >= date(?1, 'unixepoch')))",
        fmt::arg("raw", raw), fmt::arg("hourly", l.hourly), fmt::arg("daily", l.daily), fmt::arg("o", o));
}

// The level's objects first (the page's accounts' children, the name filter), then each object's totals from the
// raw rows after since, the hourly rows from since's hour on and the daily rows from since's day on, each source
// summed per object first and read by (id, time) range from the object's own rows. The hour and day keys are text:
// they are compared with text only. Sums saturate (sv_sum) and a NULL count adds nothing. Equal sort keys keep the
// identifiers' order, so pages neither overlap nor skip an object. The account page, unless it is sorted by a
// total, is chosen before any total is summed: in order, the accounts with a row in the window (one lookup per
// source), then the page's totals alone.
std::string levelSQL(const Level& l, am::constants::LimitMode mode, bool filtered, const orderBy& order, bool buckets) {
    const bool byRecipients = mode == am::constants::LimitModeByRecipients;
    const LevelParams p = levelParams(l, filtered);
    const char* rawHam = byRecipients ? "sv_sum(s.ham_count)" : "sv_sum(s.ham_count <> 0)";
    const char* rawSpam = byRecipients ? "sv_sum(s.spam_count)" : "sv_sum(s.spam_count <> 0)";
    const char* bucketHam = byRecipients ? "b.ham_sum" : "b.ham_rows";
    const char* bucketSpam = byRecipients ? "b.spam_sum" : "b.spam_rows";
    const char* aggHam = byRecipients ? "sv_sum(a.ham_count_by_recipients)" : "sv_sum(a.ham_count_by_senders)";
    const char* aggSpam = byRecipients ? "sv_sum(a.spam_count_by_recipients)" : "sv_sum(a.spam_count_by_senders)";
    const std::string key = order.orderBySoName ? std::string("o.") + l.nameColumn : order.byColumn;
    const bool pageFirst = l.paged && (order.orderBySoName || order.byColumn == "limits");

    std::string where;
    const char* glue = " WHERE ";
    if (l.restricted) {
        where += glue;
        where += fmt::format("o.account_id IN (SELECT value FROM json_each(?{}))", p.accounts);
        glue = " AND ";
    }
    if (filtered) {
        where += glue;
        where += fmt::format("o.{} LIKE '%' || ?{} || '%'", l.nameColumn, p.filter);
        glue = " AND ";
    }

    std::string objs;
    if (pageFirst) {
        const std::string pageKey = order.orderBySoName ? key : "o.limits";
        objs = fmt::format(
            "SELECT o.id AS id FROM {table} AS o{where}{glue}{has} ORDER BY {key} {dir}, o.id "
            "LIMIT ?{limit} OFFSET ?{offset}",
            fmt::arg("table", l.table), fmt::arg("where", where), fmt::arg("glue", glue),
            fmt::arg("has", hasRowsSQL(l, "o", buckets)), fmt::arg("key", pageKey), fmt::arg("dir", order.order),
            fmt::arg("limit", p.limit), fmt::arg("offset", p.offset));
    } else {
        objs = fmt::format("SELECT o.id AS id FROM {} AS o{}", l.table, where);
    }

    // Each source is read object by object, driven by the level's objects: a search per object and source, the few
    // rows found grouped after.
    const std::string src = "FROM objs AS p CROSS JOIN";

    // hours: one row per object with an hour bucket from since's own hour on: the sums of its whole hours (text and
    // blob timestamps among them), whether they stand for its rows (not when a bucket or their sum saturated), and
    // whether it has rows in since's own hour, the only objects whose minutes and seconds there are read. raw: the
    // parts (whole hours, the minutes and the seconds of since's own hour after it) of each object. The parts of an
    // object are added into one raw total before the other sources, which saturates as the rows' own sum would.
    // Counts of rows (limit mode 1) cannot leave the range: SQLite's own sum adds them, a little faster a bucket, and
    // the parts go into the total as they are.
    std::string raw;
    std::string rawSaturated;
    if (buckets) {
        auto sat = [&](const char* filter) {
            if (!byRecipients) return std::string("0");
            return fmt::format(
                "(max(b.ham_sum IN ({max}, {min}) OR b.spam_sum IN ({max}, {min})){f} "
                "OR sv_sum(b.ham_sum){f} IN ({max}, {min}) OR sv_sum(b.spam_sum){f} IN ({max}, {min}))",
                fmt::arg("max", kSaturated), fmt::arg("min", kSaturatedLow), fmt::arg("f", filter));
        };
        constexpr const char* kWhole = " FILTER (WHERE b.ts >= ?3)";
        raw = fmt::format(
            ", hours AS MATERIALIZED ("
            "SELECT p.id AS id, {sum}({ham}){whole} AS ham, {sum}({spam}){whole} AS spam, {satWhole} AS sat, "
            "count(*){whole} AS whole, count(*) FILTER (WHERE b.ts < ?3) AS part "
            "{src} so_stats_hour_buckets AS b WHERE b.so_id = p.id AND b.ts >= ?3 - 3600 GROUP BY p.id), "
            "raw AS MATERIALIZED ("
            "SELECT id, ham, spam, sat FROM hours WHERE whole "
            "UNION ALL "
            "SELECT p.id, {sum}({ham}), {sum}({spam}), {sat} FROM hours AS p CROSS JOIN so_stats_buckets AS b "
            "WHERE p.part AND b.so_id = p.id AND b.span = 60 AND b.ts >= ?2 AND b.ts < ?3 GROUP BY p.id "
            "UNION ALL "
            "SELECT p.id, {sum}({ham}), {sum}({spam}), {sat} FROM hours AS p CROSS JOIN so_stats_buckets AS b "
            "WHERE p.part AND b.so_id = p.id AND b.span = 1 AND b.ts > ?1 AND b.ts < ?2 GROUP BY p.id)",
            fmt::arg("ham", bucketHam), fmt::arg("spam", bucketSpam), fmt::arg("whole", kWhole),
            fmt::arg("satWhole", sat(kWhole)), fmt::arg("sat", sat("")), fmt::arg("src", src),
            fmt::arg("sum", byRecipients ? "sv_sum" : "sum"));
        rawSaturated = byRecipients
                           ? fmt::format(
                                 "SELECT id, sv_sum(ham) AS ham, sv_sum(spam) AS spam FROM raw "
                                 "WHERE id NOT IN (SELECT id FROM raw WHERE sat) GROUP BY id "
                                 "UNION ALL "
                                 "SELECT p.id, {rawHam}, {rawSpam} {src} so_stats AS s "
                                 "WHERE p.id IN (SELECT id FROM raw WHERE sat) AND s.so_id = p.id "
                                 "AND s.timestamp > ?1 GROUP BY p.id",
                                 fmt::arg("rawHam", rawHam), fmt::arg("rawSpam", rawSpam), fmt::arg("src", src))
                           : std::string("SELECT id, ham, spam FROM raw");
    } else {
        rawSaturated = fmt::format(
            "SELECT p.id AS id, {rawHam} AS ham, {rawSpam} AS spam {src} so_stats AS s "
            "WHERE s.so_id = p.id AND s.timestamp > ?1 GROUP BY p.id",
            fmt::arg("rawHam", rawHam), fmt::arg("rawSpam", rawSpam), fmt::arg("src", src));
    }

    std::string sql = fmt::format(
        "WITH objs AS MATERIALIZED ({objs}){raw} "
        "SELECT o.id, {parents}o.{name}, o.limits AS limits, t.ham_count AS ham_count, t.spam_count AS spam_count "
        "FROM {table} AS o JOIN ("
        "SELECT id, sv_sum(ham) AS ham_count, sv_sum(spam) AS spam_count FROM ("
        "{rawSaturated} "
        "UNION ALL "
        "SELECT p.id, {aggHam}, {aggSpam} {src} {hourly} AS a "
        "WHERE a.id = p.id AND a.datetime >= datetime(?1, 'unixepoch') GROUP BY p.id "
        "UNION ALL "
        "SELECT p.id, {aggHam}, {aggSpam} {src} {daily} AS a "
        "WHERE a.id = p.id AND a.day >= date(?1, 'unixepoch') GROUP BY p.id"
        ") GROUP BY id) AS t ON o.id = t.id",
        fmt::arg("objs", objs), fmt::arg("raw", raw), fmt::arg("parents", l.parents), fmt::arg("name", l.nameColumn),
        fmt::arg("table", l.table), fmt::arg("rawSaturated", rawSaturated), fmt::arg("aggHam", aggHam),
        fmt::arg("aggSpam", aggSpam), fmt::arg("hourly", l.hourly), fmt::arg("daily", l.daily), fmt::arg("src", src));

    sql += fmt::format(" ORDER BY {} {}, o.id", key, order.order);
    if (l.paged && !pageFirst) sql += fmt::format(" LIMIT ?{} OFFSET ?{}", p.limit, p.offset);
    return sql;
}

// One row of any level, columns in the query's order.
struct LevelRow {
    std::string id;
    std::string accountId;
    std::string domainId;
    std::string name;
    int64_t limits = 0;
    int64_t ham = 0;
    int64_t spam = 0;
};

template <typename Rec>
Rec fromRow(LevelRow&& r) {
    Rec rec;
    rec.Id = std::move(r.id);
    rec.Name = std::move(r.name);
    rec.Limit = r.limits;
    rec.Messages = r.ham;
    rec.Quarantined = r.spam;
    if constexpr (requires { rec.AccountId; }) rec.AccountId = std::move(r.accountId);
    if constexpr (requires { rec.DomainId; }) rec.DomainId = std::move(r.domainId);
    return rec;
}

template <typename Rec>
base::Result<std::vector<Rec>> runLevel(const base::Context& ctx, db::Querier& tx, const Level& l,
                                        const std::string& filter, const orderBy& order, int64_t since,
                                        const std::vector<std::string>* accounts, int64_t limit, int64_t offset) {
    const auto mode = am::serverlimits::CachedInstance().GetLimitMode();
    const bool buckets = rawFromBuckets(since);
    const std::string sql = levelSQL(l, mode, !filter.empty(), order, buckets);

    const LevelParams p = levelParams(l, !filter.empty());
    db::Args args(static_cast<size_t>(p.count), db::Arg(nullptr));
    args[0] = since;
    args[1] = buckets ? firstWhole(since, 60) : 0;
    args[2] = buckets ? firstWhole(since, 3600) : 0;
    if (l.restricted) {
        base::json::Value ids = base::json::Value::array();
        for (const auto& id : *accounts) ids.push_back(id);
        auto encoded = base::json::Encode(ids);
        if (!encoded) return base::Fail(base::Wrap(encoded.error(), "failed to select {}", l.what));
        args[static_cast<size_t>(p.accounts - 1)] = std::move(*encoded);
    }
    if (!filter.empty()) args[static_cast<size_t>(p.filter - 1)] = filter;
    if (l.paged) {
        args[static_cast<size_t>(p.limit - 1)] = limit;
        args[static_cast<size_t>(p.offset - 1)] = offset;
    }

    std::vector<Rec> out;
    std::optional<base::Error> scanErr;
    auto st = tx.ForEach(ctx, sql, args, [&](const db::Row& row) -> base::Status {
        LevelRow r;
        int i = 0;
        r.id = row.Text(i++);
        if (l.parentCount > 0) r.accountId = row.Text(i++);
        if (l.parentCount > 1) r.domainId = row.Text(i++);
        r.name = row.Text(i++);
        r.limits = row.Int64(i++);
        r.ham = row.Int64(i++);
        r.spam = row.Int64(i++);
        if (auto e = row.Err(); !e) {
            scanErr = e.error();
            return e;
        }
        if (r.ham == kSaturated || r.spam == kSaturated) {
            log::Instance().Warn("sum of counts saturated at 9223372036854775807",
                                 {log::String("table", l.table), log::String("id", r.id)});
        }
        out.push_back(fromRow<Rec>(std::move(r)));
        return base::Ok();
    });
    if (!st) {
        if (scanErr) return base::Fail(base::Wrap(*scanErr, "failed to scan {}", l.scanWhat));
        // A failing step (a deadline, an interrupt) fails the level too: a cut list would read as a
        // complete answer.
        return base::Fail(base::Wrap(st.error(), "failed to select {}", l.what));
    }
    return out;
}

}  // namespace

const orderBy* findOrderBy(const std::string& key) {
    const auto& table = orderByTable();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

void AggregatedView::fillDefaults() {
    if (PageLimit == 0) {
        PageLimit = 25;
    } else if (PageLimit > 100) {
        PageLimit = 100;
    }
    if (Since == 0) Since = am::NowUnix() - 86400;
    if (const orderBy* o = findOrderBy(OrderByKey)) {
        resolvedOrder_ = *o;
    } else {
        log::Instance().Warn("wrong order by parameter, default will be used", {log::String("orderBy", OrderByKey)});
        resolvedOrder_ = *findOrderBy("");
    }
}

base::Result<std::vector<AccountSO>> AggregatedView::selectAccounts(const base::Context& ctx, db::Querier& tx) {
    return runLevel<AccountSO>(ctx, tx, kAccounts, AccountFilter, resolvedOrder_, Since, nullptr, PageLimit,
                               PageOffset);
}

base::Result<std::vector<DomainSO>> AggregatedView::selectDomains(const base::Context& ctx, db::Querier& tx,
                                                                  const std::vector<std::string>& accounts) {
    if (!ScriptFilter.empty() && SenderEmailFilter.empty()) return std::vector<DomainSO>{};
    return runLevel<DomainSO>(ctx, tx, kDomains, DomainFilter, resolvedOrder_, Since, &accounts, 0, 0);
}

base::Result<std::vector<SenderEmailSO>> AggregatedView::selectSenderEmails(const base::Context& ctx, db::Querier& tx,
                                                                            const std::vector<std::string>& accounts) {
    if (!ScriptFilter.empty() && SenderEmailFilter.empty()) return std::vector<SenderEmailSO>{};
    return runLevel<SenderEmailSO>(ctx, tx, kSenderEmails, SenderEmailFilter, resolvedOrder_, Since, &accounts, 0, 0);
}

base::Result<std::vector<ScriptSO>> AggregatedView::selectScripts(const base::Context& ctx, db::Querier& tx,
                                                                  const std::vector<std::string>& accounts) {
    if (!DomainFilter.empty() || !SenderEmailFilter.empty()) return std::vector<ScriptSO>{};
    return runLevel<ScriptSO>(ctx, tx, kScripts, ScriptFilter, resolvedOrder_, Since, &accounts, 0, 0);
}

base::Result<IdSet> AggregatedView::getRateLimitedIds(const base::Context& ctx, db::Querier& tx) {
    SV_ASSIGN_OR_RETURN(auto ids, am::GetRateLimitedSoIds(ctx, tx));
    return IdSet(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

std::pair<IdSet, IdSet> AggregatedView::getWhitelistInfo(const base::Context& ctx) {
    std::pair<IdSet, IdSet> out;
    auto listed = am::GetWhitelistedObjects(ctx);
    if (!listed) {
        viewLogger().Error("failed to get info about whitelisted objects", {log::Err(listed.error())});
        return out;
    }
    for (auto& e : *listed) {
        if (e.SoType == SoType::SenderEmail) {
            out.first.insert(std::move(e.SoName));
        } else if (e.SoType == SoType::Domain) {
            out.second.insert(std::move(e.SoName));
        }
    }
    return out;
}

std::vector<AccountSO> AggregatedView::merge(std::vector<AccountSO> accounts, std::vector<DomainSO> domains,
                                             const IdSet& whitelistedSenders, const IdSet& whitelistedDomains,
                                             std::vector<SenderEmailSO> senderEmails, std::vector<ScriptSO> scripts,
                                             const IdSet& rateLimited) const {
    const auto& limits = am::serverlimits::CachedInstance();
    const auto logger = log::Instance();
    auto applyLimit = [&](auto& rec, SoType kind) {
        if (rec.Limit == -1) {
            rec.Limit = limits.GetServerLimitForSO(kind);
        } else {
            rec.Exclusion = true;
        }
    };
    auto showName = [](std::string& name) {
        if (name.find("UNMANAGED") != std::string::npos) name = "UNMANAGED";
    };
    // A leaf (sender address, script) under the flags; without a flag everything is kept.
    auto keptLeaf = [&](bool whitelisted, bool limited) {
        if (!WhitelistedOnly && !RateLimitedOnly) return true;
        return (WhitelistedOnly && whitelisted) || (RateLimitedOnly && limited);
    };

    std::unordered_map<std::string, size_t> domainIndex;
    domainIndex.reserve(domains.size());
    for (size_t i = 0; i < domains.size(); ++i) {
        auto& d = domains[i];
        d.Whitelisted = whitelistedDomains.contains(d.Name);
        d.RateLimited = rateLimited.contains(d.Id);
        applyLimit(d, SoType::Domain);
        showName(d.Name);
        domainIndex.emplace(d.Id, i);
    }

    std::unordered_map<std::string, size_t> accountIndex;
    accountIndex.reserve(accounts.size());
    for (size_t i = 0; i < accounts.size(); ++i) {
        auto& a = accounts[i];
        a.RateLimited = rateLimited.contains(a.Id);
        applyLimit(a, SoType::Account);
        accountIndex.emplace(a.Id, i);
    }

    std::vector<bool> domainHasKept(domains.size(), false);
    for (auto& se : senderEmails) {
        auto it = domainIndex.find(se.DomainId);
        if (it == domainIndex.end()) {
            logger.Error("sender email without domain",
                         {log::String("senderEmail", se.Name), log::String("id", se.Id)});
            continue;
        }
        auto& d = domains[it->second];
        if (!d.SenderEmails) d.SenderEmails.emplace();
        se.Whitelisted = whitelistedSenders.contains(se.Name);
        se.RateLimited = rateLimited.contains(se.Id);
        applyLimit(se, SoType::SenderEmail);
        showName(se.Name);
        if (se.RateLimited) d.RateLimited = true;
        if (keptLeaf(se.Whitelisted, se.RateLimited)) {
            d.SenderEmails->push_back(std::move(se));
            domainHasKept[it->second] = true;
        }
    }

    std::vector<bool> accountHasKept(accounts.size(), false);
    if (!WhitelistedOnly) {
        for (auto& sc : scripts) {
            sc.RateLimited = rateLimited.contains(sc.Id);
            if (RateLimitedOnly && !sc.RateLimited) continue;
            auto it = accountIndex.find(sc.AccountId);
            if (it == accountIndex.end()) {
                logger.Error("script without account", {log::String("domain", sc.Name), log::String("id", sc.Id)});
                continue;
            }
            auto& a = accounts[it->second];
            if (sc.RateLimited) a.RateLimited = true;
            if (!a.Scripts) a.Scripts.emplace();
            applyLimit(sc, SoType::Script);
            a.Scripts->push_back(std::move(sc));
            accountHasKept[it->second] = true;
        }
    }

    for (size_t i = 0; i < domains.size(); ++i) {
        auto& d = domains[i];
        auto it = accountIndex.find(d.AccountId);
        if (it == accountIndex.end()) {
            logger.Error("domain without account", {log::String("domain", d.Name), log::String("id", d.Id)});
            continue;
        }
        auto& a = accounts[it->second];
        if (!a.Domains) a.Domains.emplace();
        if (d.RateLimited) a.RateLimited = true;
        const bool kept = domainHasKept[i] || (WhitelistedOnly && d.Whitelisted) || (RateLimitedOnly && d.RateLimited);
        if (kept) {
            a.Domains->push_back(std::move(d));
            accountHasKept[it->second] = true;
        }
    }

    std::vector<AccountSO> out;
    for (size_t i = 0; i < accounts.size(); ++i) {
        if (accountHasKept[i] || (RateLimitedOnly && accounts[i].RateLimited)) out.push_back(std::move(accounts[i]));
    }
    return out;
}

namespace {

base::Result<std::string> jsonArray(const std::vector<std::string>& v) {
    base::json::Value a = base::json::Value::array();
    for (const auto& x : v) a.push_back(x);
    return base::json::Encode(a);
}

template <typename Set>
std::vector<std::string> sorted(const Set& s) {
    std::vector<std::string> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Whether one of the rate-limited identifiers (?1) is a page account (?2) or an object of one.
constexpr const char* kAnyOfPage =
    "SELECT EXISTS (SELECT 1 FROM json_each(?1) AS r WHERE r.value IN (SELECT value FROM json_each(?2)) "
    "OR EXISTS (SELECT 1 FROM so_domains AS o WHERE o.id = r.value AND o.account_id IN (SELECT value FROM "
    "json_each(?2))) "
    "OR EXISTS (SELECT 1 FROM so_sender_emails AS o WHERE o.id = r.value "
    "AND o.account_id IN (SELECT value FROM json_each(?2))) "
    "OR EXISTS (SELECT 1 FROM so_scripts AS o WHERE o.id = r.value AND o.account_id IN (SELECT value FROM "
    "json_each(?2))))";
}  // namespace

base::Result<std::vector<AccountSO>> AggregatedView::Select(const base::Context& ctx) {
    // The first load of the limits takes a transaction of its own: never inside ours.
    (void)am::serverlimits::CachedInstance();

    std::vector<AccountSO> accounts;
    std::vector<DomainSO> domains;
    std::vector<SenderEmailSO> senderEmails;
    std::vector<ScriptSO> scripts;
    IdSet rateLimited;
    {
        // A snapshot on a read connection: verdicts and folds go on beside it.
        auto tx = db::AMDB().Reads().Begin(ctx);
        if (!tx) {
            return base::Fail(base::Wrap(tx.error(), "failed to start transaction to collect view"));
        }
        fillDefaults();

        SV_ASSIGN_OR_RETURN(auto acc, selectAccounts(ctx, *tx));
        if (acc.empty()) return std::vector<AccountSO>{};
        accounts = std::move(acc);

        std::vector<std::string> ids;
        ids.reserve(accounts.size());
        for (const auto& a : accounts) ids.push_back(a.Id);

        // Under rate_limited_only alone only rate-limited objects and what leads to them are kept: when none belongs
        // to the page's accounts the answer is [], whatever the lower levels hold, and they are not read.
        const bool rateLimitedFirst = RateLimitedOnly && !WhitelistedOnly;
        if (rateLimitedFirst) {
            SV_ASSIGN_OR_RETURN(auto rl, getRateLimitedIds(ctx, *tx));
            rateLimited = std::move(rl);
            SV_ASSIGN_OR_RETURN(auto flagged, jsonArray(sorted(rateLimited)));
            SV_ASSIGN_OR_RETURN(auto page, jsonArray(ids));
            int64_t any = 0;
            if (auto st = tx->Get(ctx, kAnyOfPage, {flagged, page}, any); !st) {
                return base::Fail(base::Wrap(st.error(), "failed to select domains"));
            }
            if (any == 0) {
                if (auto st = tx->Commit(); !st) {
                    viewLogger().Error("failed to commit transaction, data was collected", {log::Err(st.error())});
                }
                return std::vector<AccountSO>{};
            }
        }

        SV_ASSIGN_OR_RETURN(auto dom, selectDomains(ctx, *tx, ids));
        domains = std::move(dom);
        SV_ASSIGN_OR_RETURN(auto se, selectSenderEmails(ctx, *tx, ids));
        senderEmails = std::move(se);
        SV_ASSIGN_OR_RETURN(auto sc, selectScripts(ctx, *tx, ids));
        scripts = std::move(sc);
        if (!rateLimitedFirst) {
            SV_ASSIGN_OR_RETURN(auto rl, getRateLimitedIds(ctx, *tx));
            rateLimited = std::move(rl);
        }

        if (auto st = tx->Commit(); !st) {
            viewLogger().Error("failed to commit transaction, data was collected", {log::Err(st.error())});
        }
    }

    auto [whitelistedSenders, whitelistedDomains] = getWhitelistInfo(ctx);
    return merge(std::move(accounts), std::move(domains), whitelistedSenders, whitelistedDomains,
                 std::move(senderEmails), std::move(scripts), rateLimited);
}

}  // namespace sv::activitymonitor
