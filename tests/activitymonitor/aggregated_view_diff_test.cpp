// The view's level queries against the plain statements they stand for, over random histories: every filter, sort
// key, flag, since, limit mode and page. The reference reads every object's history in full, then filters, sorts
// and pages; a NULL count adds nothing to it either, and its sums saturate (sv_sum) where SUM would fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "activitymonitor/aggregated_view.h"
#include "base/json/writer.h"
#include "db/db.h"
#include "models/am/am_fixture.h"
#include "testing/status.h"

namespace sv::activitymonitor {
namespace {

namespace am = models::am;
using am::testing::Utc;

// One set of names per level, so that a single statement template serves all four. The texts are
// spliced into the SQL as they stand, so a non-empty parents list must end in ", " to sit before
// the name column.
struct RefLevel {
    const char* table;
    const char* parents;
    int parentCount;
    const char* nameColumn;
    const char* hourly;
    const char* daily;
    // A restricted level takes one more bound value, the JSON list of account ids; a paged one
    // takes two, limit and offset. RefRows tests the same two flags to bind them.
    bool restricted;
    bool paged;
};

// Accounts are the top level: no parent columns and no id list. Paging applies here alone; the
// levels below are read in full for the accounts of the page.
const RefLevel kRefAccounts{"so_accounts", "",  0, "account_name", "so_accounts_stat_hourly", "so_accounts_stat_daily",
                            false,         true};
const RefLevel kRefDomains{
    "so_domains", "o.account_id, ", 1, "domain_name", "so_domains_stat_hourly", "so_domains_stat_daily", true, false};
// The parents stand in the order RefRows reads them: account first, then domain.
const RefLevel kRefSenders{"so_sender_emails",
                           "o.account_id, o.domain_id, ",
                           2,
                           "sender_email",
                           "so_sender_emails_stat_hourly",
                           "so_sender_emails_stat_daily",
                           true,
                           false};
const RefLevel kRefScripts{
    "so_scripts", "o.account_id, ", 1, "script_name", "so_scripts_stat_hourly", "so_scripts_stat_daily", true, false};

// The level's statement as it reads plainly: totals of every object first, then restriction, filter, order, page.
// An object whose counts are all NULL totals 0, also for the order. Each source's sum saturates, then their total.
std::string RefSQL(const RefLevel& l, bool byRecipients, bool filtered, const orderBy& order) {
    // By senders a raw row weighs 1 when its count is not zero; by recipients it weighs the count
    // itself. Rows of 5, 0 and 7 give 2 by senders and 12 by recipients. The hourly and daily
    // tables hold both sums in separate columns, so there the mode only picks the column.
    const char* rawHam = byRecipients ? "sv_sum(ham_count)" : "sv_sum(ham_count <> 0)";
    const char* rawSpam = byRecipients ? "sv_sum(spam_count)" : "sv_sum(spam_count <> 0)";
    const char* aggHam = byRecipients ? "sv_sum(ham_count_by_recipients)" : "sv_sum(ham_count_by_senders)";
    const char* aggSpam = byRecipients ? "sv_sum(spam_count_by_recipients)" : "sv_sum(spam_count_by_senders)";
    // Each source yields at most one row per id and the outer sum adds up to three of them. The
    // inner join drops an object with no row in the window, and statistics whose object does not
    // exist. Raw rows must be later than the start; hours and days may begin at it. datetime() and
    // date() turn the bound number into text, because SQLite sorts any number before any text and
    // a bare number would admit every hour and day.
    std::string sql = fmt::format(
        "SELECT o.id, {parents}o.{name}, o.limits AS limits, t.ham_count AS ham_count, t.spam_count AS spam_count "
        "FROM {table} AS o JOIN ("
        "SELECT id, sv_sum(ham) AS ham_count, sv_sum(spam) AS spam_count FROM ("
        "SELECT so_id AS id, {rawHam} AS ham, {rawSpam} AS spam FROM so_stats "
        "WHERE timestamp > ? AND so_id IN (SELECT id FROM {table}) GROUP BY so_id "
        "UNION ALL "
        "SELECT id, {aggHam}, {aggSpam} FROM {hourly} WHERE datetime >= datetime(?, 'unixepoch') GROUP BY id "
        "UNION ALL "
        "SELECT id, {aggHam}, {aggSpam} FROM {daily} WHERE day >= date(?, 'unixepoch') GROUP BY id"
        ") GROUP BY id) AS t ON t.id = o.id",
        fmt::arg("parents", l.parents), fmt::arg("name", l.nameColumn), fmt::arg("table", l.table),
        fmt::arg("rawHam", rawHam), fmt::arg("rawSpam", rawSpam), fmt::arg("aggHam", aggHam),
        fmt::arg("aggSpam", aggSpam), fmt::arg("hourly", l.hourly), fmt::arg("daily", l.daily));
    // The first condition takes WHERE and a second one AND, so either can be absent.
    const char* glue = " WHERE ";
    if (l.restricted) {
        sql += glue;
        // json_each unpacks a single bound text, so the statement keeps the same placeholders
        // however many accounts there are.
        sql += "o.account_id IN (SELECT value FROM json_each(?))";
        glue = " AND ";
    }
    if (filtered) {
        sql += glue;
        // The filter is bound, so a quote in it stays plain text, but "%" and "_" still act as
        // wildcards and LIKE ignores ASCII case.
        sql += fmt::format("o.{} LIKE '%' || ? || '%'", l.nameColumn);
    }
    // The name is a column of the object table and takes its prefix; the other keys name result
    // columns such as ham_count or limits.
    const std::string key = order.orderBySoName ? std::string("o.") + l.nameColumn : order.byColumn;
    // No second key: equal keys come in the order the plan gives them, which the view's own order must match.
    sql += fmt::format(" ORDER BY {} {}", key, order.order);
    // SQLite reads a negative limit as no limit and a negative offset as 0, so the -1 drawn by
    // Params needs no special case.
    if (l.paged) sql += " LIMIT ? OFFSET ?";
    return sql;
}

// Fills the view's own record types, so both sides can be compared as the same JSON. On a level
// that is not paged, limit and offset are ignored.
template <typename Rec>
std::vector<Rec> RefRows(const RefLevel& l, bool byRecipients, const std::string& filter, const orderBy& order,
                         int64_t since, const std::vector<std::string>& accounts, int64_t limit, int64_t offset) {
    // Values are bound by position: the start once per source, then the account list, the filter,
    // and limit with offset. This must follow the order in which RefSQL adds its placeholders.
    db::Args args{since, since, since};
    if (l.restricted) {
        base::json::Value ids = base::json::Value::array();
        for (const auto& id : accounts) ids.push_back(id);
        args.emplace_back(*base::json::Encode(ids));
    }
    if (!filter.empty()) args.emplace_back(filter);
    if (l.paged) {
        args.emplace_back(limit);
        args.emplace_back(offset);
    }
    std::vector<Rec> out;
    auto st = db::AMDB().ForEach(base::Context::Background(), RefSQL(l, byRecipients, !filter.empty(), order), args,
                                 [&](const db::Row& row) -> base::Status {
                                     Rec r;
                                     int i = 0;
                                     r.Id = row.Text(i++);
                                     // The record type decides which parent columns are read, and
                                     // so where the name lies: column 1 for accounts, 2 for
                                     // domains and scripts, 3 for sender addresses. The parents of
                                     // the RefLevel passed in must fit Rec.
                                     if constexpr (requires { r.AccountId; }) r.AccountId = row.Text(i++);
                                     if constexpr (requires { r.DomainId; }) r.DomainId = row.Text(i++);
                                     r.Name = row.Text(i++);
                                     r.Limit = row.Int64(i++);
                                     r.Messages = row.NullInt64(i++).value_or(0);
                                     r.Quarantined = row.NullInt64(i++).value_or(0);
                                     out.push_back(std::move(r));
                                     return row.Err();
                                 });
    SV_EXPECT_OK(st);
    return out;
}

template <typename T>
std::string JSON(const T& v) {
    // A record that cannot be encoded becomes its error text in angle brackets, which then shows
    // in the failure message.
    auto text = base::json::Marshal(v);
    return text ? *text : "<" + text.error().Text() + ">";
}

class AggregatedViewDiffTest : public am::testing::AMFixture {
protected:
    void SetUp() override {
        // The fixture is set up first, then the clock is fixed, so that the default window start
        // and the seeded rows are reckoned from the same moment.
        AMFixture::SetUp();
        SetNow(kNow);
    }
    static inline const am::SysTime kNow = Utc(2024, 5, 10, 14, 35, 0);
    static int64_t Now() { return am::testing::UnixOf(kNow); }
    // Where windows start, and the raw rows crowd: the default window's start (mid-hour, on a minute), an hour
    // (14:00:00 a day back), a second mid-minute of another hour, an hour of the last day.
    static std::vector<int64_t> Edges() {
        // With the clock at 14:35:00 on May 10 these are 14:35:00, 14:00:00 and 19:55:34 on May 9,
        // and 11:00:00 on May 10.
        return {Now() - 86400, Now() - 86400 - 35 * 60, Now() - 86400 + 5 * 3600 + 1234, (Now() / 3600 - 3) * 3600};
    }

    // The fixed seed makes a failing history repeatable with the same build. Adding, removing or
    // moving a draw changes all that follow it. Some draws are arguments of one call, whose order
    // is left to the compiler, so another toolchain may produce other histories.
    std::mt19937 rng_{20240510};
    // Both bounds are included, and lo must not exceed hi.
    int64_t Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
    template <typename T>
    const T& OneOf(const std::vector<T>& v) {
        // The list must not be empty, or the upper bound would be -1. The result refers into the
        // list, so with a braced list it has to be copied within the same expression, as the
        // callers do.
        return v[static_cast<size_t>(Pick(0, static_cast<int64_t>(v.size()) - 1))];
    }

    std::vector<std::string> names_;  // every object name, for filters
    bool big_ = false;                // counts near 2^62: buckets and sums that saturate

    // A random history: objects with parents (some missing), raw, hourly and daily rows around the window's edges,
    // NULL counts, rate-limited and white-listed objects, the limit mode.
    void History() {
        // Each history starts from empty tables; rows left from the one before would mix into its
        // totals, since ids are built from names that can come up again.
        for (const char* t : {"so_accounts", "so_domains", "so_sender_emails", "so_scripts", "so_stats",
                              "so_rate_limited", "so_white_black_list"}) {
            Exec(std::string("DELETE FROM ") + t);
        }
        for (const char* k : {"so_accounts", "so_domains", "so_sender_emails", "so_scripts"}) {
            Exec(std::string("DELETE FROM ") + k + "_stat_hourly");
            Exec(std::string("DELETE FROM ") + k + "_stat_daily");
        }
        names_.clear();
        // -1 is listed twice to be drawn more often: a stored -1 is shown as the server's default
        // but sorted as -1, while the other values are shown as stored.
        const std::vector<int64_t> limits{-1, -1, 0, 5, 100};
        std::vector<std::string> accs, doms, ses, scrs;
        // At least one account, so names_ has an entry for Filter to cut from.
        const int nAcc = static_cast<int>(Pick(1, 7));
        for (int i = 0; i < nAcc; ++i) {
            // The number at the end keeps names distinct. The stems mix upper and lower case,
            // LIKE's wildcards and a quote, so filters and name order meet each of them.
            const std::string name =
                OneOf<std::string>({"acme", "Acme2", "b_c", "d%e", "zeta", "omega", "q'r"}) + std::to_string(i);
            names_.push_back(name);
            accs.push_back(SeedAccount(name, OneOf(limits)));
        }
        // One pick in ten names a parent that does not exist. The test for an empty list must come
        // before OneOf, which cannot draw from one.
        auto parent = [&](const std::vector<std::string>& v) {
            return Pick(0, 9) == 0 || v.empty() ? std::string("missing") : OneOf(v);
        };
        const int nDom = static_cast<int>(Pick(0, 10));
        for (int i = 0; i < nDom; ++i) {
            const std::string acc = parent(accs);
            const std::string name =
                OneOf<std::string>({"x.com", "Y.org", "acme0:UNMANAGED", "unmanaged.net", "a_b.io"}) +
                std::to_string(i);
            names_.push_back(name);
            doms.push_back(SeedDomain(acc, name, OneOf(limits)));
        }
        // Account and domain are drawn apart, so an address may name a domain that belongs to
        // another account.
        const int nSe = static_cast<int>(Pick(0, 16));
        for (int i = 0; i < nSe; ++i) {
            const std::string name =
                OneOf<std::string>({"u@x.com", "V@y.org", "acme:x.com:UNMANAGED", "w%z@q.io"}) + std::to_string(i);
            names_.push_back(name);
            ses.push_back(SeedSenderEmail(parent(accs), parent(doms), name, OneOf(limits)));
        }
        const int nScr = static_cast<int>(Pick(0, 6));
        for (int i = 0; i < nScr; ++i) {
            const std::string name = OneOf<std::string>({"m.php", "Send.PL", "cron_x"}) + std::to_string(i);
            names_.push_back(name);
            scrs.push_back(SeedScript(parent(accs), name, OneOf(limits)));
        }

        std::vector<std::pair<std::string, std::string>> objects;  // (kind table, id)
        for (const auto& a : accs) objects.emplace_back("so_accounts", a);
        for (const auto& d : doms) objects.emplace_back("so_domains", d);
        for (const auto& s : ses) objects.emplace_back("so_sender_emails", s);
        for (const auto& s : scrs) objects.emplace_back("so_scripts", s);
        // Statistics under an id no account has; neither side may list it.
        objects.emplace_back("so_accounts", "orphan");

        // About one history in four uses huge counts, so the rest still exercise plain sums.
        big_ = Pick(0, 3) == 0;
        // Two counts of 2^62 make 2^63, one more than a signed 64-bit integer holds.
        const int64_t q = int64_t{1} << 62;
        // Small values repeat 0 and 1, which gives rows that weigh nothing by senders and many
        // equal totals for the sort. Among the large ones, 2^62 and 2^62 - 1 add up to exactly
        // 2^63 - 1: the sum reaches the bound without passing it. Negative counts can bring a sum
        // back into range after part of it has left.
        auto count = [&]() -> db::Arg {
            if (Pick(0, 12) == 0) return nullptr;
            if (big_ && Pick(0, 2) == 0) return OneOf<int64_t>({q, q, -q, q - 1, (q >> 1) + 1, -(q >> 1)});
            return OneOf<int64_t>({0, 0, 1, 1, 2, 3, 7});
        };
        for (const auto& [kind, id] : objects) {
            if (Pick(0, 5) == 0) continue;  // no statistics at all
            // A third of the objects get 5 to 12 raw rows, enough for several to share a minute or
            // an hour; the others get at most 4.
            const int nRaw = static_cast<int>(Pick(0, 2) == 0 ? Pick(5, 12) : Pick(0, 4));
            for (int i = 0; i < nRaw; ++i) {
                // Around a window's edge by the second, the minute and the hour (the view sums hours, then minutes,
                // then seconds there), a timestamp between two seconds now and then, or anywhere in three days.
                const int64_t edge = OneOf(Edges());
                // The odds of 1/4, then 1/3, then 1/2 give each of the four branches a quarter of
                // the rows.
                const int64_t ts = Pick(0, 3) == 0   ? edge + Pick(-2, 2)
                                   : Pick(0, 2) == 0 ? edge + Pick(-70, 130)
                                   : Pick(0, 1) == 0 ? edge + Pick(-3700, 7300)
                                                     : Now() - Pick(0, 3 * 86400);
                db::Arg at = ts;
                // A row half a second after the start belongs to the window, though its whole
                // second does not: with a start of 100, 100.5 is later and 100 is not.
                if (Pick(0, 15) == 0) at = static_cast<double>(ts) + 0.5;
                Exec("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)",
                     {id, at, count(), count()});
            }
            const int nHourly = static_cast<int>(Pick(0, 3));
            // Two draws may hit the same hour; OR IGNORE then keeps the first, so the count drawn
            // here is an upper limit. The daily rows below work the same way.
            for (int i = 0; i < nHourly; ++i) {
                // Rounded down to a full hour, up to 50 hours back, so hours fall on both sides of
                // a window one day long.
                const int64_t t = (Now() / 3600 - Pick(0, 50)) * 3600;
                Exec("INSERT OR IGNORE INTO " + kind +
                         "_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                         "ham_count_by_recipients, spam_count_by_recipients) "
                         "VALUES (?, strftime('%Y-%m-%d %H:00:00', ?, 'unixepoch'), ?, ?, ?, ?)",
                     {id, t, count(), count(), count(), count()});
            }
            const int nDaily = static_cast<int>(Pick(0, 3));
            for (int i = 0; i < nDaily; ++i) {
                const int64_t t = Now() - Pick(0, 5) * 86400;
                Exec("INSERT OR IGNORE INTO " + kind +
                         "_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
                         "ham_count_by_recipients, spam_count_by_recipients) "
                         "VALUES (?, date(?, 'unixepoch'), ?, ?, ?, ?)",
                     {id, t, count(), count(), count(), count()});
            }
            if (Pick(0, 4) == 0) {
                Exec("INSERT OR IGNORE INTO so_rate_limited (so_id, timestamp) VALUES (?, ?)",
                     {id, Now() - OneOf<int64_t>({10, 100, 4000})});
            }
        }
        // Up to three entries per list, possibly the same name twice. The tests for an empty list
        // also keep the upper bound of Pick from becoming -1.
        for (int i = 0; i < 3; ++i) {
            if (!doms.empty() && Pick(0, 1) == 0)
                SeedList("domain",
                         One("SELECT domain_name FROM so_domains LIMIT 1 OFFSET " + std::to_string(Pick(0, nDom - 1))),
                         1);
            if (!ses.empty() && Pick(0, 1) == 0)
                SeedList(
                    "sender_email",
                    One("SELECT sender_email FROM so_sender_emails LIMIT 1 OFFSET " + std::to_string(Pick(0, nSe - 1))),
                    1);
        }
        // The first value is the limit mode, 1 by senders or 2 by recipients; the others are the
        // defaults shown for objects whose stored limit is -1.
        SetServerLimits(OneOf<int64_t>({1, 2}), OneOf<int64_t>({0, 10}), OneOf<int64_t>({0, 20}),
                        OneOf<int64_t>({0, 30}), OneOf<int64_t>({0, 40}));
    }

    // Half of the results are empty, meaning no filter.
    std::string Filter() {
        switch (Pick(0, 5)) {
            case 0:
            case 1:
            case 2:
                return "";
            case 3: {
                // A piece of a real name, so the filter is likely to match. The start lies inside
                // the name and substr stops at its end, so the piece has 1 to 4 characters.
                const std::string& n = OneOf(names_);
                const int64_t from = Pick(0, static_cast<int64_t>(n.size()) - 1);
                return n.substr(static_cast<size_t>(from), static_cast<size_t>(Pick(1, 4)));
            }
            default:
                return OneOf<std::string>({"%", "_", "X", "unmanaged", "'", "ACME"});
        }
    }

    AggregatedView Params() {
        AggregatedView v;
        // Filter is itself empty half the time, so an account, domain or sender filter is set in
        // one query of six and a script filter in one of eight. More filters would leave most
        // answers empty.
        v.AccountFilter = Pick(0, 2) == 0 ? Filter() : "";
        v.DomainFilter = Pick(0, 2) == 0 ? Filter() : "";
        v.ScriptFilter = Pick(0, 3) == 0 ? Filter() : "";
        v.SenderEmailFilter = Pick(0, 2) == 0 ? Filter() : "";
        // The values 0 and 3 set neither flag; the two flags are not combined.
        const int64_t flag = Pick(0, 3);
        v.WhitelistedOnly = flag == 1;
        v.RateLimitedOnly = flag == 2;
        const int64_t edge = OneOf(Edges());
        // 0 asks for the default start, a day back. The others lie on an hour, a minute or a
        // second, or just beside one, where a window cut into parts could lose or double a row.
        v.Since = OneOf<int64_t>({0, 0, Now() - 86400, Now() - 86400 + 1, Now() - 86400 + Pick(-65, 125), edge,
                                  edge + Pick(-1, 1), edge + Pick(-3700, 3700),
                                  Now() - 3600 * Pick(1, 40) + Pick(-1, 1), Now() - 2 * 86400, Now() - 7 * 86400});
        // fillDefaults turns 0 into 25 and 101 into 100, and leaves -1 as no limit. With at most 7
        // accounts, only 1, 2 and 3 can shorten the list.
        v.PageLimit = OneOf<int64_t>({0, 1, 2, 3, 100, 101, -1});
        v.PageOffset = OneOf<int64_t>({0, 0, 1, 2, 5, -1});
        // Half the draws take a sort by totals, and the second list holds those keys too, so they
        // come up in 7 of 10 queries. The empty key and "bogus" fall back to the order by name.
        v.OrderByKey = Pick(0, 1) == 0
                           ? OneOf<std::string>({"messages+", "messages-", "quarantined+", "quarantined-"})
                           : OneOf<std::string>({"", "messages+", "messages-", "quarantined+", "quarantined-", "limit+",
                                                 "limit-", "whitelisted+", "whitelisted-", "bogus"});
        return v;
    }

    static std::string Describe(const AggregatedView& v) {
        return fmt::format("account={} domain={} script={} sender={} wl={} rl={} since={} limit={} offset={} order={}",
                           v.AccountFilter, v.DomainFilter, v.ScriptFilter, v.SenderEmailFilter, v.WhitelistedOnly,
                           v.RateLimitedOnly, v.Since, v.PageLimit, v.PageOffset, v.OrderByKey);
    }

    // The whole answer the reference statements give, built by the view's own merge.
    std::string Reference(AggregatedView v, bool byRecipients, std::string& levels) {
        // Must come first: the statements below take start, limit and order as they are, and a
        // start of 0 would read the whole history. v is a copy, so the caller's query keeps its
        // drawn values.
        v.fillDefaults();
        const auto& o = v.resolvedOrder();
        auto accounts =
            RefRows<AccountSO>(kRefAccounts, byRecipients, v.AccountFilter, o, v.Since, {}, v.PageLimit, v.PageOffset);
        // Set before the early return, because Levels also answers with the accounts alone when
        // there are none.
        levels = JSON(accounts);
        if (accounts.empty()) return JSON(std::vector<AccountSO>{});
        std::vector<std::string> ids;
        for (const auto& a : accounts) ids.push_back(a.Id);
        std::vector<DomainSO> domains;
        std::vector<SenderEmailSO> senders;
        std::vector<ScriptSO> scripts;
        // A script filter without a sender filter leaves out domains and addresses; a domain or
        // sender filter leaves out scripts. With domain and script filters both set, no lower
        // level is read and all three lists stay empty, which the view's select methods must give
        // as well.
        if (v.ScriptFilter.empty() || !v.SenderEmailFilter.empty()) {
            domains = RefRows<DomainSO>(kRefDomains, byRecipients, v.DomainFilter, o, v.Since, ids, 0, 0);
            senders = RefRows<SenderEmailSO>(kRefSenders, byRecipients, v.SenderEmailFilter, o, v.Since, ids, 0, 0);
        }
        if (v.DomainFilter.empty() && v.SenderEmailFilter.empty()) {
            scripts = RefRows<ScriptSO>(kRefScripts, byRecipients, v.ScriptFilter, o, v.Since, ids, 0, 0);
        }
        levels += JSON(domains) + JSON(senders) + JSON(scripts);
        // From here on both sides run the view's own code, so an error in the marks or in merge
        // would not show as a difference. What this comparison tests is how the levels are read.
        auto rl = v.getRateLimitedIds(Ctx(), AM());
        EXPECT_TRUE(rl.has_value());
        auto [wlSenders, wlDomains] = v.getWhitelistInfo(Ctx());
        return JSON(v.merge(std::move(accounts), std::move(domains), wlSenders, wlDomains, std::move(senders),
                            std::move(scripts), rl ? *rl : IdSet{}));
    }

    // The view's own levels, as Select reads them.
    std::string Levels(AggregatedView v) {
        // Reads the levels before merge, so a wrong row shows even when a flag or a missing parent
        // would drop it from the answer, or when Select would not read that level.
        v.fillDefaults();
        auto tx = AM().Reads().Begin(Ctx());
        EXPECT_TRUE(tx.has_value());
        auto accounts = v.selectAccounts(Ctx(), *tx);
        EXPECT_TRUE(accounts.has_value());
        std::string out = JSON(*accounts);
        if (accounts->empty()) return out;
        std::vector<std::string> ids;
        for (const auto& a : *accounts) ids.push_back(a.Id);
        // Domains, addresses, scripts: the order in which Reference joins its texts.
        out += JSON(*v.selectDomains(Ctx(), *tx, ids)) + JSON(*v.selectSenderEmails(Ctx(), *tx, ids)) +
               JSON(*v.selectScripts(Ctx(), *tx, ids));
        return out;
    }
};

TEST_F(AggregatedViewDiffTest, SameAnswerAsThePlainStatements) {
    // Both counters guard against a run that passes because the random data held nothing to
    // compare.
    int nonEmpty = 0;
    int saturated = 0;
    for (int h = 0; h < 60; ++h) {
        History();
        // Read back from the settings, since History draws the mode and does not keep it.
        const bool byRecipients = One("SELECT limit_mode FROM so_server_settings WHERE id = 0") == "2";
        // The two ends of the signed 64-bit range. A bucket holding one of them may have
        // overflowed or reached it exactly; the value alone cannot tell.
        constexpr const char* kSaturatedIn =
            " WHERE ham_sum IN (9223372036854775807, -9223372036854775808) "
            "OR spam_sum IN (9223372036854775807, -9223372036854775808)";
        if (One(std::string("SELECT EXISTS (SELECT 1 FROM so_stats_buckets") + kSaturatedIn +
                ") OR EXISTS (SELECT 1 FROM so_stats_hour_buckets" + kSaturatedIn + ")") == "1") {
            ++saturated;
        }
        // Forty queries share one history, which gives 2400 comparisons from 60 rebuilds of the
        // data.
        for (int q = 0; q < 40; ++q) {
            AggregatedView v = Params();
            std::string refLevels;
            const std::string want = Reference(v, byRecipients, refLevels);
            // A wrong level is reported and the query goes on to the whole answer, so the output
            // shows whether the fault also reaches it.
            EXPECT_EQ(Levels(v), refLevels) << "history " << h << " query " << q << " " << Describe(v);
            // Select runs on a copy, so the message below describes the query as it was drawn.
            auto got = AggregatedView(v).Select(Ctx());
            SV_ASSERT_OK(got);
            ASSERT_EQ(JSON(*got), want) << "history " << h << " query " << q << " " << Describe(v);
            if (want != "[]") ++nonEmpty;
        }
    }
    EXPECT_GT(nonEmpty, 300);  // the histories list something
    EXPECT_GT(saturated, 5);   // and some have buckets that saturated
}

}  // namespace
}  // namespace sv::activitymonitor
