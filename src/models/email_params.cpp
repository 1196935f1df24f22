#include "models/email_params.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "db/db.h"
#include "db/row_errors.h"
#include "log/log.h"

namespace sv::models {

namespace {

constexpr std::string_view kListingColumns =
    "eh.email_id, eh.size_bytes, eh.received_date, eh.subject, es.sender, ea.account_name, er.recipient, "
    "script_info.script_header, script_info.script_domain, script_info.script_path, eh.reasons, eh.smtp_auth, "
    "eh.smtp_helo, eh.remote_client_hostname, eh.remote_client_ip, eh.direction";

// A message without a sender, account or recipient row is never found; one without a script row is.
constexpr std::string_view kJoinedTables =
    "eh INNER JOIN es ON eh.email_id = es.email_id INNER JOIN ea ON eh.email_id = ea.email_id "
    "INNER JOIN er ON eh.email_id = er.email_id LEFT JOIN script_info ON eh.email_id = script_info.email_id";

SortKey sortKey(std::string_view name) {
    for (const SortKey k : kSortKeys) {
        if (Row(k).name == name) return k;
    }
    return SortKey::EmailID;
}

std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

std::string like(std::string_view v) { return fmt::format("%{}%", v); }

// The plain statement walks an account's rows: among messages of one sort key, the one with the earlier first row of
// the account comes first.
std::string firstAccountRow(std::string_view emailID, std::string_view account) {
    return fmt::format(
        "(SELECT MIN(a.rowid) FROM ea AS a INDEXED BY ea_id_idx WHERE a.email_id = {} AND a.account_name = {})",
        emailID, account);
}

int64_t directionValue(const EmailParams& p) { return static_cast<int64_t>(EmailDirectionFromString(p.Direction)); }

// The alias of a filter's table in the statements.
std::string_view alias(FilterTable t) {
    switch (t) {
        case FilterTable::Head:
            return "eh";
        case FilterTable::Senders:
            return "es";
        case FilterTable::Recipients:
            return "er";
        case FilterTable::Accounts:
            return "ea";
    }
    std::unreachable();
}

// The filter's condition on its column as `table` names it (empty: unqualified).
std::string condition(const Filter& f, const EmailParams& p, std::string_view table, db::Args& args) {
    return f.condition(p, table.empty() ? std::string(f.column) : fmt::format("{}.{}", table, f.column), args);
}

// For tests: a piece of a held message's text, for a substring filter it matches.
std::string piece(std::string_view text, uint64_t r) {
    if (text.empty()) return "e";
    const size_t at = (r >> 8) % text.size();
    return std::string(text.substr(at, 1 + r % 3));
}

// The filters in the plain statement's order (the conditions of its WHERE). A date filter is set only when the
// ones before it are not: the exact date, then the lower bound, then the range.
constexpr Filter kFilters[] = {
    {.field = "Subject",
     .table = FilterTable::Head,
     .column = "subject",
     .set = [](const EmailParams& p) { return !p.Subject.empty(); },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(like(p.Subject));
             return fmt::format("{} LIKE ?", c);
         },
     .kept = false,
     .keyed = true,
     .substring = true,
     .leads = false,
     .draw = [](EmailParams& p, const Email& m, uint64_t r) { p.Subject = piece(m.Subject, r); }},
    {.field = "Reason",
     .table = FilterTable::Head,
     .column = "reasons",
     .set = [](const EmailParams& p) { return !p.Reason.empty(); },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(like(p.Reason));
             return fmt::format("{} LIKE ?", c);
         },
     .kept = false,
     .keyed = false,
     .substring = true,
     .leads = false,
     .draw = [](EmailParams& p, const Email& m,
                uint64_t r) { p.Reason = piece(m.Reasons ? fmt::format("{}", fmt::join(*m.Reasons, ",")) : "", r); }},
    {.field = "Sender",
     .table = FilterTable::Senders,
     .column = "sender",
     .set = [](const EmailParams& p) { return !p.Sender.empty(); },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(like(p.Sender));
             return fmt::format("{} LIKE ?", c);
         },
     .kept = false,
     .keyed = false,
     .substring = true,
     .leads = false,
     .draw = [](EmailParams& p, const Email& m, uint64_t r) { p.Sender = piece(m.Sender, r); }},
    {.field = "AccountName",
     .table = FilterTable::Accounts,
     .column = "account_name",
     .set = [](const EmailParams& p) { return !p.AccountName.empty(); },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(p.AccountName);
             return fmt::format("{} = ?", c);
         },
     .kept = true,
     .keyed = false,
     .substring = false,
     .leads = false,
     .draw = [](EmailParams& p, const Email& m,
                uint64_t r) { p.AccountName = r % 20 == 0 || m.AccountName.empty() ? "nobody" : m.AccountName; }},
    {.field = "Direction",
     .table = FilterTable::Head,
     .column = "direction",
     .set = [](const EmailParams& p) { return !p.AnyDirection; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(directionValue(p));
             return fmt::format("{} = ?", c);
         },
     .kept = true,
     .keyed = true,
     .substring = false,
     .leads = false,
     .draw =
         [](EmailParams& p, const Email& m, uint64_t r) {
             p.AnyDirection = false;
             const bool in =
                 m.Direction == "in" || m.Direction == "out" ? (m.Direction == "in") != (r % 4 == 0) : r % 2 == 0;
             p.Direction = r % 50 == 1 ? "IN" : in ? "in" : "out";
         }},
    {.field = "Recipients",
     .table = FilterTable::Recipients,
     .column = "recipient",
     .set = [](const EmailParams& p) { return p.Recipients.size() == 1; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(like(p.Recipients.front()));
             return fmt::format("{} LIKE ?", c);
         },
     .kept = false,
     .keyed = false,
     .substring = true,
     .leads = false,
     .draw =
         [](EmailParams& p, const Email& m, uint64_t r) {
             p.Recipients = {m.Recipients.empty() ? "q" : piece(m.Recipients[r % m.Recipients.size()], r >> 4)};
         }},
    {.field = "Recipients",
     .table = FilterTable::Recipients,
     .column = "recipient",
     .set = [](const EmailParams& p) { return p.Recipients.size() > 1; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             for (const auto& r : p.Recipients) args.emplace_back(r);
             return fmt::format("{} IN ({})", c, placeholders(p.Recipients.size()));
         },
     .kept = false,
     .keyed = false,
     .substring = false,
     .leads = true,
     .draw =
         [](EmailParams& p, const Email& m, uint64_t r) {
             p.Recipients = {m.Recipients.empty() ? "q" : m.Recipients[r % m.Recipients.size()],
                             fmt::format("r{}@x.test", (r >> 4) % 8)};
         }},
    {.field = "ReceivedDate",
     .table = FilterTable::Head,
     .column = "received_date",
     .set = [](const EmailParams& p) { return p.ReceivedDate >= 1; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(p.ReceivedDate);
             return fmt::format("{} = ?", c);
         },
     .kept = false,
     .keyed = true,
     .substring = false,
     .leads = true,
     .draw = [](EmailParams& p, const Email& m,
                uint64_t r) { p.ReceivedDate = std::max<int64_t>(1, m.ReceivedDate + (r % 8 == 0 ? 1 : 0)); }},
    {.field = "Since",
     .table = FilterTable::Head,
     .column = "received_date",
     .set = [](const EmailParams& p) { return p.ReceivedDate < 1 && p.Since >= 1; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(p.Since);
             return fmt::format("{} >= ?", c);
         },
     .kept = false,
     .keyed = true,
     .substring = false,
     .leads = false,
     .draw = [](EmailParams& p, const Email& m,
                uint64_t r) { p.Since = std::max<int64_t>(1, m.ReceivedDate - static_cast<int64_t>(r % 3000)); }},
    {.field = "ReceivedDateFrom",
     .table = FilterTable::Head,
     .column = "received_date",
     .set = [](const EmailParams& p) { return p.ReceivedDate < 1 && p.Since < 1 && p.ReceivedDateFrom > 0; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(p.ReceivedDateFrom);
             return fmt::format("{} >= ?", c);
         },
     .kept = false,
     .keyed = true,
     .substring = false,
     .leads = false,
     .draw =
         [](EmailParams& p, const Email& m, uint64_t r) {
             p.ReceivedDateFrom = std::max<int64_t>(1, m.ReceivedDate - static_cast<int64_t>(r % 3000));
         }},
    {.field = "ReceivedDateTo",
     .table = FilterTable::Head,
     .column = "received_date",
     .set = [](const EmailParams& p) { return p.ReceivedDate < 1 && p.Since < 1 && p.ReceivedDateTo > 0; },
     .condition =
         [](const EmailParams& p, std::string_view c, db::Args& args) {
             args.emplace_back(p.ReceivedDateTo);
             return fmt::format("{} <= ?", c);
         },
     .kept = false,
     .keyed = true,
     .substring = false,
     .leads = false,
     .draw =
         [](EmailParams& p, const Email& m, uint64_t r) {
             p.ReceivedDateTo = std::max<int64_t>(1, m.ReceivedDate + static_cast<int64_t>(r % 3000));
         }},
};
static_assert(std::ranges::all_of(kFilters, [](const Filter& f) { return f.set && f.condition && f.draw; }));

// One row of the listing.
struct emailRecord {
    std::string id;
    int64_t sizeBytes = 0;
    std::string accountName;
    std::string sender;
    std::string recipient;
    int64_t receivedDate = 0;
    std::string subject;
    std::string reasons;
    ScriptHeader sh;
    std::string smtpAuth;
    std::string smtpHelo;
    std::string remoteClientHostname;
    std::string remoteClientIP;
    int64_t direction = 0;
    // A page's row from identifiers (buildPageRowsQuery): whether it is a row of the account and direction asked for.
    bool matches = true;
};

base::Status scanRecord(const db::Row& row, emailRecord& r) {
    r.id = row.Text(0);
    r.sizeBytes = row.Int64(1);
    r.receivedDate = row.Int64(2);
    r.subject = row.Text(3);
    r.sender = row.Text(4);
    r.accountName = row.Text(5);
    r.recipient = row.Text(6);
    // A message without a script row reads NULL here.
    r.sh.Raw = row.NullText(7).value_or("");
    r.sh.Domain = row.NullText(8).value_or("");
    r.sh.Path = row.NullText(9).value_or("");
    r.reasons = row.Text(10);
    r.smtpAuth = row.Text(11);
    r.smtpHelo = row.Text(12);
    r.remoteClientHostname = row.Text(13);
    r.remoteClientIP = row.Text(14);
    r.direction = row.Int64(15);
    if (row.ColumnCount() > 16) r.matches = row.Int64(16) == 1;
    return row.Err();
}

// "" gives no list; "a,,b" keeps its empty entry.
std::optional<std::vector<std::string>> splitReasons(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return base::Split(text, ',');
}

// One Email per identifier, in the order of their first rows; later rows add their recipient only. A message none of
// whose rows matches is left out.
std::vector<Email> buildMailsResponse(std::vector<emailRecord>& rows) {
    std::unordered_set<std::string> matching;
    for (const auto& r : rows) {
        if (r.matches) matching.insert(r.id);
    }
    std::vector<Email> out;
    std::unordered_map<std::string, size_t> index;
    for (auto& r : rows) {
        if (!matching.contains(r.id)) continue;
        auto [it, fresh] = index.try_emplace(r.id, out.size());
        if (!fresh) {
            out[it->second].Recipients.push_back(std::move(r.recipient));
            continue;
        }
        Email e;
        e.ID = r.id;
        e.SizeBytes = r.sizeBytes;
        e.AccountName = std::move(r.accountName);
        e.Sender = std::move(r.sender);
        e.Recipients.push_back(std::move(r.recipient));
        e.ReceivedDate = r.receivedDate;
        e.Subject = std::move(r.subject);
        e.Reasons = splitReasons(r.reasons);
        e.Direction = std::string(String(static_cast<EmailDirection>(r.direction)));
        e.ScriptHeader = std::move(r.sh);
        e.SmtpAuth = std::move(r.smtpAuth);
        e.SmtpHelo = std::move(r.smtpHelo);
        e.RemoteClientHostname = std::move(r.remoteClientHostname);
        e.RemoteClientIP = std::move(r.remoteClientIP);
        out.push_back(std::move(e));
    }
    return out;
}

// The conditions of a match on its head and on its sender and recipient rows, each table reached by the message
// identifier. `driver` names the table a statement walks: "es" or "er" (its rows are checked in the walk), "k" (an
// account's kept keys: the head's direction, date and subject, and whether the message has a sender and a recipient
// row) or "" (the head). The account's condition is the caller's.
void matchConditions(const EmailParams& p, std::string_view driver, std::vector<std::string>& conds, db::Args& args) {
    const bool keys = driver == "k";
    const std::string_view head = keys ? "k" : "eh";
    for (const Filter& f : Filters()) {
        if (f.table != FilterTable::Head || !f.set(p)) continue;
        if (keys && !f.keyed) {
            conds.push_back(fmt::format("EXISTS (SELECT 1 FROM eh WHERE eh.email_id = k.email_id AND {})",
                                        condition(f, p, "eh", args)));
        } else {
            conds.push_back(condition(f, p, head, args));
        }
    }
    for (const FilterTable t : {FilterTable::Senders, FilterTable::Recipients}) {
        const std::string_view rows = alias(t);
        if (driver == rows) continue;
        std::string probe = fmt::format(
            "EXISTS (SELECT 1 FROM {0} INDEXED BY {0}_id_idx WHERE {0}.email_id = {1}.email_id", rows, head);
        bool filtered = false;
        for (const Filter& f : Filters()) {
            if (f.table != t || !f.set(p)) continue;
            probe += " AND " + condition(f, p, rows, args);
            filtered = true;
        }
        // Unfiltered, the probe is the join's; the kept keys' `complete` holds it.
        if (filtered || !keys) conds.push_back(probe + ")");
    }
}

}  // namespace

void WriteJSON(base::json::ObjectWriter& w, const EmailResponse& r) {
    w.Field("items", r.Items).Field("max_count", r.MaxCount);
}

std::span<const Filter> Filters() { return kFilters; }

void AppendPage(std::string& sql, db::Args& args, int64_t limit, int64_t offset) {
    if (limit > 0) {
        sql += " LIMIT ?";
        args.emplace_back(limit);
    }
    if (offset > 0) {
        sql += " OFFSET ?";
        args.emplace_back(offset);
    }
}

base::Status EmailParams::validate() const {
    if (!IDs.empty() || AnyDirection) return base::Ok();
    if (Direction != "in" && Direction != "out") {
        return base::Fail(base::Errorf("invalid email direction: {}", base::Quote(Direction)));
    }
    return base::Ok();
}

void EmailParams::prepare() {
    if (Limit == 0 || (Limit > kMaxEmailsPerPage && !Unlimited)) Limit = kMaxEmailsPerPage;
    if (OrderBy.size() > 2) {
        orderDirection = OrderBy.back() == '-' ? 2 : 1;
        orderKey = sortKey(std::string_view(OrderBy).substr(0, OrderBy.size() - 1));
        orderTable = std::string(Row(orderKey).table);
        orderColumn = std::string(Row(orderKey).column);
    } else {
        orderDirection = 0;
        orderKey = SortKey::EmailID;
        orderTable.clear();
        orderColumn.clear();
    }
}

Query EmailParams::buildSelectQuery(bool count) const {
    Query q;
    if (!count && !IDs.empty()) {
        q.sql = fmt::format("SELECT {} FROM {} WHERE eh.email_id IN ({})", kListingColumns, kJoinedTables,
                            placeholders(IDs.size()));
        for (const auto& id : IDs) q.args.emplace_back(id);
        if (!AccountName.empty()) {
            q.sql += " AND ea.account_name IS ?";
            q.args.emplace_back(AccountName);
        }
        return q;
    }

    std::vector<std::string> conds;
    db::Args args;
    for (const Filter& f : Filters()) {
        if (f.set(*this)) conds.push_back(condition(f, *this, alias(f.table), args));
    }
    std::string where;
    for (size_t i = 0; i < conds.size(); ++i) {
        where += i == 0 ? " WHERE " : " AND ";
        where += conds[i];
    }

    if (count) {
        q.sql = fmt::format("SELECT COUNT(DISTINCT eh.email_id) FROM {}{}", kJoinedTables, where);
        q.args = std::move(args);
        return q;
    }

    // The page counts messages, not joined rows: limit and offset apply to the distinct identifiers.
    std::string order;
    if (orderDirection != 0) {
        order = fmt::format(" ORDER BY {}.{} {}", orderTable, orderColumn, orderDirection == 2 ? "DESC" : "ASC");
    }
    std::string inner = fmt::format("SELECT DISTINCT eh.email_id FROM {}{}{}", kJoinedTables, where, order);
    AppendPage(inner, args, Limit, Offset);
    q.sql = fmt::format("SELECT {} FROM {} WHERE eh.email_id IN ({}){}", kListingColumns, kJoinedTables, inner, order);
    q.args = std::move(args);
    return q;
}

bool EmailParams::keptFormsAnswer() const {
    return std::ranges::all_of(Filters(), [&](const Filter& f) { return f.kept || !f.set(*this); });
}

Query EmailParams::buildCountQuery() const {
    Query q;
    const auto direction = directionValue(*this);
    if (keptFormsAnswer()) {
        if (AccountName.empty()) {
            q.sql = "SELECT COALESCE(SUM(n), 0) FROM email_counts_all";
        } else {
            q.sql = "SELECT COALESCE(SUM(n), 0) FROM email_counts WHERE account_name = ?";
            q.args.emplace_back(AccountName);
        }
        if (!AnyDirection) {
            q.sql += AccountName.empty() ? " WHERE direction = ?" : " AND direction = ?";
            q.args.emplace_back(direction);
        }
        return q;
    }

    // A message matches when its head does and some row of each other table does: one row per message, so no
    // DISTINCT, and each table reached by the message identifier.
    std::vector<std::string> conds;
    std::string account;
    for (const Filter& f : Filters()) {
        if (f.table != FilterTable::Accounts || !f.set(*this)) continue;
        account += account.empty() ? "" : " AND ";
        account += condition(f, *this, "", q.args);
    }
    conds.push_back(
        account.empty()
            ? "EXISTS (SELECT 1 FROM ea INDEXED BY ea_id_idx WHERE ea.email_id = eh.email_id)"
            : fmt::format("eh.email_id IN (SELECT email_id FROM ea INDEXED BY ea_account_idx WHERE {})", account));
    matchConditions(*this, "", conds, q.args);
    q.sql = "SELECT COUNT(*) FROM eh";
    for (size_t i = 0; i < conds.size(); ++i) {
        q.sql += i == 0 ? " WHERE " : " AND ";
        q.sql += conds[i];
    }
    return q;
}

namespace {

// Whether a page of the search may come from the kept forms (the offset and the sort key aside).
bool keptFormsTake(const EmailParams& p) {
    return p.IDs.empty() && p.keptFormsAnswer() && p.Limit >= 1 && p.Limit <= kMaxFastPage;
}

}  // namespace

Plan EmailParams::plan(int64_t matching, int64_t all) const {
    if (onePass()) return Plan::OnePass;
    if (!keptFormsTake(*this) || Offset < 0) return Plan::Plain;
    const bool root = AccountName.empty();
    // Unordered, one account's page is its rows in the order of the account's index, as the plain listing walks
    // them (pinned, so that no statistics change it); every account's page walks the identifiers, which this does
    // without an automatic index.
    if (orderDirection == 0) return root ? Plan::HeadWalk : Plan::AccountWalk;
    const SortKeyRow key = Row(orderKey);
    const bool walked = !key.rootIndex.empty();
    const bool kept = !key.keptColumn.empty();
    switch (key.walk) {
        case SortWalk::Head:
            if (root) return walked ? Plan::HeadWalk : Plan::Plain;
            return kept ? Plan::KeptWalk : Plan::Plain;
        case SortWalk::FirstRow: {
            if (root) return walked ? Plan::FirstRowWalk : Plan::Plain;
            if (!walked || !kept) return kept ? Plan::KeptSort : walked ? Plan::FirstRowWalk : Plan::Plain;
            // The walk passes about all/matching messages for each one it keeps, with a probe of three tables each;
            // sorting the account's kept keys reads each of its rows once, in order, and no other table: a walked
            // message costs about as much as 256 sorted rows (measured at a million messages). Walk only when that
            // is the cheaper (an account that holds most of the quarantine).
            const double wanted = static_cast<double>(Offset) + static_cast<double>(Limit);
            const double m = static_cast<double>(std::max<int64_t>(matching, 1));
            return 256 * wanted * static_cast<double>(all) > m * m ? Plan::KeptSort : Plan::FirstRowWalk;
        }
        case SortWalk::None:
            return Plan::Plain;
    }
    std::unreachable();
}

std::optional<Query> EmailParams::buildPageQuery(int64_t matching, int64_t all) const {
    const Plan walk = plan(matching, all);
    switch (walk) {
        case Plan::OnePass:
        case Plan::Plain:
            return std::nullopt;
        case Plan::AccountWalk:
            return accountWalk();
        case Plan::KeptWalk:
        case Plan::KeptSort:
            return keysWalk();
        case Plan::HeadWalk:
        case Plan::FirstRowWalk:
            break;
    }
    // The index whose order is the page's, and the table it belongs to; unordered, the identifiers'.
    const SortKeyRow key = Row(orderDirection == 0 ? SortKey::EmailID : orderKey);
    const bool firstRows = walk == Plan::FirstRowWalk;
    Query q;
    std::vector<std::string> conds;
    if (!AnyDirection) {
        conds.emplace_back("eh.direction = ?");
        q.args.emplace_back(directionValue(*this));
    }
    // The account's check first: it turns most walked rows away, so the others run only for its messages.
    if (AccountName.empty()) {
        conds.emplace_back("EXISTS (SELECT 1 FROM ea INDEXED BY ea_id_idx WHERE ea.email_id = eh.email_id)");
    } else {
        conds.emplace_back(
            "EXISTS (SELECT 1 FROM ea INDEXED BY ea_id_idx WHERE ea.email_id = eh.email_id AND ea.account_name = ?)");
        q.args.emplace_back(AccountName);
    }
    for (const std::string_view rows : {"es", "er"}) {
        if (firstRows && rows == key.table) continue;  // the walk's own rows
        conds.push_back(
            fmt::format("EXISTS (SELECT 1 FROM {0} INDEXED BY {0}_id_idx WHERE {0}.email_id = eh.email_id)", rows));
    }
    std::string where;
    for (size_t i = 0; i < conds.size(); ++i) {
        where += i == 0 ? " WHERE " : " AND ";
        where += conds[i];
    }
    const std::string_view dir = orderDirection == 2 ? "DESC" : "ASC";
    if (firstRows && AccountName.empty()) {
        // A message with several rows is placed by its first one in the walk, as DISTINCT does: the plain
        // statement's own walk.
        q.sql = fmt::format(
            "SELECT DISTINCT eh.email_id FROM {0} INDEXED BY {1} CROSS JOIN eh ON eh.email_id = {0}.email_id{2} "
            "ORDER BY {0}.{3} {4}",
            key.table, key.rootIndex, where, key.column, dir);
    } else if (firstRows) {
        // The order the plain statement sorts an account's messages into (it walks the account's rows): a message
        // by its first row of the key's table, messages of one key by their first row of the account. The walk
        // passes each message once, at its first row, and sorts only the messages of one key; so a page sorted and
        // a page walked hold the same messages, ties included.
        q.sql = fmt::format(
            "SELECT eh.email_id FROM {0} INDEXED BY {1} CROSS JOIN eh ON eh.email_id = {0}.email_id{2} AND "
            "{0}.rowid = (SELECT MIN(f.rowid) FROM {0} AS f INDEXED BY {0}_id_idx WHERE f.email_id = {0}.email_id) "
            "ORDER BY {0}.{3} {4}, {5}",
            key.table, key.rootIndex, where, key.column, dir, firstAccountRow("eh.email_id", "?"));
        q.args.emplace_back(AccountName);
    } else {
        q.sql = fmt::format("SELECT eh.email_id FROM {0} INDEXED BY {1}{2} ORDER BY {0}.{3} {4}", key.table,
                            key.rootIndex, where, key.column, dir);
    }
    AppendPage(q.sql, q.args, Limit, Offset);
    return q;
}

Query EmailParams::buildIDsQuery() const {
    Query q = buildSelectQuery(false);
    // The messages are found by their identifiers; the account only checks them (its index would walk all of its
    // messages).
    const std::string_view account = " AND ea.account_name IS ?";
    if (q.sql.ends_with(account))
        q.sql.replace(q.sql.size() - account.size(), account.size(), " AND +ea.account_name IS ?");
    return q;
}

std::optional<Query> EmailParams::keysWalk() const {
    if (orderDirection == 0 || AccountName.empty()) return std::nullopt;
    const SortKeyRow key = Row(orderKey);
    if (key.keptColumn.empty()) return std::nullopt;
    Query q;
    const std::string_view dir = orderDirection == 2 ? "DESC" : "ASC";
    std::string where = "k.account_name = ?";
    q.args.emplace_back(AccountName);
    if (!AnyDirection) {
        where += " AND k.direction = ?";
        q.args.emplace_back(directionValue(*this));
    }
    switch (key.walk) {
        case SortWalk::FirstRow:
            // The plain statement walks the account's rows and sorts each message by its first row of the key's
            // table, messages of one key by their first row of the account. The kept keys hold all three, so the
            // account's rows are sorted without reading another table.
            q.sql = fmt::format(
                "SELECT k.email_id FROM email_keys AS k WHERE {} AND k.complete = 1 ORDER BY k.{} {}, k.account_row",
                where, key.keptColumn, dir);
            break;
        case SortWalk::Head:
            // Without a kept index, the primary key's order: the account, then the identifier.
            q.sql = fmt::format(
                "SELECT k.email_id FROM email_keys AS k{}{} WHERE {}"
                " AND EXISTS (SELECT 1 FROM es INDEXED BY es_id_idx WHERE es.email_id = k.email_id)"
                " AND EXISTS (SELECT 1 FROM er INDEXED BY er_id_idx WHERE er.email_id = k.email_id)"
                " ORDER BY k.{} {}",
                key.keptIndex.empty() ? "" : " INDEXED BY ", key.keptIndex, where, key.keptColumn, dir);
            break;
        case SortWalk::None:
            return std::nullopt;
    }
    AppendPage(q.sql, q.args, Limit, Offset);
    return q;
}

Query EmailParams::accountWalk() const {
    Query q;
    q.sql =
        "SELECT DISTINCT eh.email_id FROM ea INDEXED BY ea_account_idx CROSS JOIN eh ON eh.email_id = ea.email_id "
        "WHERE ea.account_name = ?";
    q.args.emplace_back(AccountName);
    if (!AnyDirection) {
        q.sql += " AND eh.direction = ?";
        q.args.emplace_back(directionValue(*this));
    }
    q.sql +=
        " AND EXISTS (SELECT 1 FROM es INDEXED BY es_id_idx WHERE es.email_id = eh.email_id)"
        " AND EXISTS (SELECT 1 FROM er INDEXED BY er_id_idx WHERE er.email_id = eh.email_id)";
    AppendPage(q.sql, q.args, Limit, Offset);
    return q;
}

Query EmailParams::buildPageRowsQuery(const std::vector<std::string>& ids) const {
    Query q;
    std::string order;
    if (orderDirection != 0) {
        order = fmt::format(" ORDER BY {}.{} {}", orderTable, orderColumn, orderDirection == 2 ? "DESC" : "ASC");
    }
    // The identifiers may come from the kept keys: each row says whether it is one of the kept filters set (the
    // account and the direction asked for), and a message is answered only when one of its rows is (besides the
    // joins), so a stale kept row leaves the page short and never shows a message of another account or direction.
    // The message's rows are the plain listing's all the same; the faster forms take no other filter.
    std::string check;
    for (const Filter& f : Filters()) {
        if (!f.kept || !f.set(*this)) continue;
        check += check.empty() ? "" : " AND ";
        check += condition(f, *this, alias(f.table), q.args);
    }
    if (check.empty()) check = "1";
    q.sql = fmt::format("SELECT {}, {} FROM {} WHERE eh.email_id IN ({}){}", kListingColumns, check, kJoinedTables,
                        placeholders(ids.size()), order);
    for (const auto& id : ids) q.args.emplace_back(id);
    return q;
}

namespace {

db::DB quarantine(bool reads) { return reads ? db::QuarantineDB().Reads() : db::QuarantineDB(); }

}  // namespace

base::Result<int64_t> EmailParams::MaxCount() const {
    const Query q = buildCountQuery();
    int64_t n = 0;
    SV_TRY(quarantine(OnReadConnection).Get(base::Context::Background(), q.sql, q.args, n));
    return n;
}

bool EmailParams::onePass() const {
    const bool substring = std::ranges::any_of(Filters(), [&](const Filter& f) { return f.substring && f.set(*this); });
    const bool led = std::ranges::any_of(Filters(), [&](const Filter& f) { return f.leads && f.set(*this); });
    return substring && !led && orderDirection == 0 && IDs.empty() && !WithoutCount && Limit >= 1 &&
           Limit <= kMaxFastPage;
}

namespace {

// Every head has a sender, a recipient and an account row: the kept number of such messages is the number of heads
// (read in the statement's own snapshot). Then a match needs no probe that only looks for those rows.
constexpr std::string_view kEveryMessageComplete =
    "(SELECT COUNT(*) FROM eh) = (SELECT COALESCE(SUM(n), 0) FROM email_counts_all)";
// With that, as many sender rows as heads: one each, so a message's first sender row is its only one.
constexpr std::string_view kOneSenderEach = "(SELECT COUNT(*) FROM es) = (SELECT COUNT(*) FROM eh)";

std::string presenceProbe(std::string_view table) {
    return fmt::format("EXISTS (SELECT 1 FROM {0} INDEXED BY {0}_id_idx WHERE {0}.email_id = eh.email_id)", table);
}

}  // namespace

Query EmailParams::buildMatchesQuery() const {
    Query q;
    std::vector<std::string> conds;
    if (!AccountName.empty()) {
        // The plain listing walks the account's rows: a message comes at its first row of the account. The account's
        // kept keys hold that row, the head's date, direction and subject, whether the message has a sender and a
        // recipient row, and its first sender: so their walk reads the account's part of one table, and the others
        // only for the filters they alone answer (the sender's only while some message has two sender rows).
        q.sql = "SELECT k.email_id FROM email_keys AS k";
        conds.emplace_back("k.account_name = ?");
        q.args.emplace_back(AccountName);
        conds.emplace_back("k.complete = 1");
        EmailParams rest = *this;
        rest.Sender.clear();
        matchConditions(rest, "k", conds, q.args);
        if (!Sender.empty()) {
            // Counting the heads and sender rows costs about 22 ns a held message, a probe of a message's senders
            // about 4 us (at 1M): worth it for an account that holds more than about 1/170 of the quarantine (1/128
            // here).
            conds.push_back(fmt::format(
                "CASE WHEN (SELECT COALESCE(SUM(n), 0) FROM email_counts WHERE account_name = ?) * 128 > (SELECT "
                "COALESCE(SUM(n), 0) FROM email_counts_all) AND {} AND {} THEN k.sender LIKE ? ELSE EXISTS (SELECT 1 "
                "FROM es INDEXED BY es_id_idx WHERE es.email_id = k.email_id AND es.sender LIKE ?) END",
                kEveryMessageComplete, kOneSenderEach));
            q.args.emplace_back(AccountName);
            q.args.emplace_back(like(Sender));
            q.args.emplace_back(like(Sender));
        }
    } else {
        // The plain listing walks the identifiers; this walks the table that the substring filters, in its stored
        // order (no index, so no random reads of it), probes the others for a match only, and sorts the matches.
        std::string_view driver;
        if (!Sender.empty()) {
            driver = "es";
        } else if (Recipients.size() == 1 && Subject.empty() && Reason.empty()) {
            driver = "er";
        }
        for (const Filter& f : Filters()) {
            if (!driver.empty() && alias(f.table) == driver && f.set(*this))
                conds.push_back(condition(f, *this, driver, q.args));
        }
        q.sql = driver.empty() ? "SELECT eh.email_id FROM eh NOT INDEXED"
                               : fmt::format(
                                     "SELECT DISTINCT eh.email_id FROM {0} NOT INDEXED CROSS JOIN eh ON "
                                     "eh.email_id = {0}.email_id",
                                     driver);
        matchConditions(*this, driver, conds, q.args);
        // The probes for a sender, recipient and account row last, and only while some message lacks one.
        std::string probes;
        std::erase_if(conds, [&](const std::string& c) {
            if (c != presenceProbe("es") && c != presenceProbe("er")) return false;
            probes += c + " AND ";
            return true;
        });
        probes += presenceProbe("ea");
        conds.push_back(fmt::format("({} OR ({}))", kEveryMessageComplete, probes));
    }
    for (size_t i = 0; i < conds.size(); ++i) {
        q.sql += i == 0 ? " WHERE " : " AND ";
        q.sql += conds[i];
    }
    q.sql += AccountName.empty() ? " ORDER BY eh.email_id" : " ORDER BY k.account_row";
    return q;
}

base::Result<std::optional<Query>> EmailParams::onePassRowsQuery(std::optional<int64_t>& counted) const {
    // Every match in the page's order: the page is a slice of them and the count is how many there are.
    const Query all = buildMatchesQuery();
    const int64_t from = std::max<int64_t>(Offset, 0);
    int64_t n = 0;
    std::vector<std::string> ids;
    auto st = quarantine(OnReadConnection)
                  .ForEach(base::Context::Background(), all.sql, all.args, [&](const db::Row& row) -> base::Status {
                      if (n >= from && n - from < Limit) ids.push_back(row.Text(0));
                      ++n;
                      return row.Err();
                  });
    if (!st) {
        log::Instance().Error("failed to query DB", {log::String("query", all.sql), log::Err(st.error())});
        return base::Fail(st.error());
    }
    counted = n;
    return std::optional<Query>(buildPageRowsQuery(ids));
}

base::Result<std::optional<Query>> EmailParams::pageRowsQuery(std::optional<int64_t>& counted) const {
    if (onePass()) return onePassRowsQuery(counted);
    if (!keptFormsTake(*this)) return std::nullopt;
    const auto ctx = base::Context::Background();
    db::DB d = quarantine(OnReadConnection);
    int64_t matching = 0;
    int64_t all = 0;
    if (!AccountName.empty() && orderDirection != 0) {
        const Query mine = buildCountQuery();
        SV_TRY(d.Get(ctx, mine.sql, mine.args, matching));
        counted = matching;
        // Only a walk of a first-row key's root index weighs the account against the quarantine; the kept keys walk
        // the account alone.
        bool weighs = false;
        switch (Row(orderKey).walk) {
            case SortWalk::FirstRow:
                weighs = !Row(orderKey).rootIndex.empty() && !Row(orderKey).keptColumn.empty();
                break;
            case SortWalk::Head:
            case SortWalk::None:
                break;
        }
        if (weighs) SV_TRY(d.Get(ctx, "SELECT COALESCE(SUM(n), 0) FROM email_counts_all", {}, all));
    }
    // Past the last match the page is empty, whatever it is sorted by.
    if (counted && Offset >= matching) return std::optional<Query>(buildPageRowsQuery({}));
    const auto page = buildPageQuery(matching, all);
    if (!page) return std::nullopt;
    std::vector<std::string> ids;
    auto st = d.ForEach(ctx, page->sql, page->args, [&](const db::Row& row) -> base::Status {
        ids.push_back(row.Text(0));
        return row.Err();
    });
    if (!st) {
        log::Instance().Error("failed to query DB", {log::String("query", page->sql), log::Err(st.error())});
        return base::Fail(st.error());
    }
    return std::optional<Query>(buildPageRowsQuery(ids));
}

namespace {

// Runs a listing statement and groups its rows.
base::Result<std::vector<Email>> runListing(db::DB d, const Query& q) {
    std::vector<emailRecord> rows;
    db::RowErrors rowErrors;
    auto st = d.ForEach(base::Context::Background(), q.sql, q.args, [&](const db::Row& row) -> base::Status {
        emailRecord r;
        if (auto e = scanRecord(row, r); !e) {
            rowErrors.Add(fmt::format("scan failed: {}", e.error()));
            return base::Ok();
        }
        rows.push_back(std::move(r));
        return base::Ok();
    });
    if (!st) {
        log::Instance().Error("failed to query DB", {log::String("query", q.sql), log::Err(st.error())});
        return base::Fail(st.error());
    }
    if (!rowErrors.Empty()) return base::Fail(base::Errorf("select failed, errors: {}", rowErrors.Joined()));
    return buildMailsResponse(rows);
}

}  // namespace

base::Result<EmailResponse> EmailParams::Select() {
    SV_TRY(validate());
    prepare();
    std::optional<int64_t> counted;
    SV_ASSIGN_OR_RETURN(std::optional<Query> fast, pageRowsQuery(counted));
    SV_ASSIGN_OR_RETURN(auto items, runListing(quarantine(OnReadConnection), fast          ? *fast
                                                                             : IDs.empty() ? buildSelectQuery(false)
                                                                                           : buildIDsQuery()));

    EmailResponse resp;
    if (!WithoutCount) {
        if (counted) {
            resp.MaxCount = *counted;  // read above with the page, or to choose its plan
        } else if (auto n = MaxCount(); n) {
            resp.MaxCount = *n;
        } else {
            log::Instance().Error("failed to get max count for emails", {log::Err(n.error())});
        }
    }
    resp.Items = std::move(items);
    return resp;
}

base::Result<EmailResponse> EmailParams::SelectPlain() {
    SV_TRY(validate());
    prepare();
    SV_ASSIGN_OR_RETURN(auto items, runListing(db::QuarantineDB(), buildSelectQuery(false)));
    EmailResponse resp;
    const Query count = buildSelectQuery(true);
    if (auto st = db::QuarantineDB().Get(base::Context::Background(), count.sql, count.args, resp.MaxCount); !st) {
        log::Instance().Error("failed to get max count for emails", {log::Err(st.error())});
        resp.MaxCount = 0;
    }
    resp.Items = std::move(items);
    return resp;
}

}  // namespace sv::models
