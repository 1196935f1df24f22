/*
 * Turns a set of account filters into SQL over al joined with ast, runs it on the quarantine
 * handle and returns one page of accounts with the number of all matches. Select calls selectDB,
 * which normalises the fields with prepare, builds the row query, reads the rows and then asks
 * MaxCount for the total. Both queries come from buildSelectQuery, so they share the same
 * conditions. Text from the request reaches the SQL only as bound arguments, while comparison
 * signs and sort columns are picked from fixed sets.
 */
#include "models/account_params.h"

#include <fmt/format.h>

#include <unordered_map>

#include "db/db.h"
#include "db/row_errors.h"
#include "log/log.h"
#include "models/errors.h"

namespace sv::models {

namespace {

// The column order must match the row.Scan call in selectDB. The inner join leaves out an account
// that has no row in ast.
constexpr std::string_view kRowSelect =
    "SELECT al.account_name, al.limit_bytes, al.releases_limit, al.incoming_filtration_enabled, al.used_bytes_out, "
    "al.used_bytes_in, ast.state FROM al INNER JOIN ast ON al.account_name = ast.account_name";
constexpr std::string_view kCountSelect =
    "SELECT COUNT(DISTINCT al.account_name) FROM al INNER JOIN ast ON al.account_name = ast.account_name";

bool validCompare(std::string_view c) { return c == kCompareGTE || c == kCompareLTE || c == kCompareEQ; }

// An unknown or empty name falls back to "=", so MaxCount builds the same conditions whether or
// not prepare has run.
std::string_view sqlCompare(std::string_view c) {
    if (c == kCompareGTE) return ">=";
    if (c == kCompareLTE) return "<=";
    return "=";
}

struct SortColumn {
    std::string_view table;
    std::string_view column;
};

// The lookup is a whitelist: an unknown name sorts by al.account_name, and the caller's text never
// becomes part of the SQL.
SortColumn sortKey(std::string_view name) {
    static const std::unordered_map<std::string_view, SortColumn> kKeys = {
        {"state", {"ast", "state"}},
        {"limit_bytes", {"al", "limit_bytes"}},
        {"account_name", {"al", "account_name"}},
        {"used_bytes_in", {"al", "used_bytes_in"}},
        {"used_bytes_out", {"al", "used_bytes_out"}},
    };
    auto it = kKeys.find(name);
    return it == kKeys.end() ? SortColumn{"al", "account_name"} : it->second;
}

}  // namespace

void WriteJSON(base::json::ObjectWriter& w, const AccountResponse& r) {
    w.Field("items", r.Items).Field("max_count", r.MaxCount);
}

void AccountParams::prepare() {
    if (LimitBytes > 0 && !validCompare(LimitType)) LimitType = std::string(kCompareEQ);
    if ((Used >= 1 || UsedIn > 0) && !validCompare(UsedType)) UsedType = std::string(kCompareEQ);
    if (Limit == 0 || Limit > kMaxAccountsPerPage) Limit = kMaxAccountsPerPage;
    // The last character gives the direction and the rest is the key: "state-" becomes ast.state
    // with 2 (descending), "state+" the same column with 1. Text of two characters or fewer clears
    // the ordering, which also wipes what an earlier call had set.
    if (OrderBy.size() > 2) {
        orderDirection = OrderBy.back() == '-' ? 2 : 1;
        const SortColumn key = sortKey(std::string_view(OrderBy).substr(0, OrderBy.size() - 1));
        orderTable = std::string(key.table);
        orderColumn = std::string(key.column);
    } else {
        orderDirection = 0;
        orderTable.clear();
        orderColumn.clear();
    }
}

// Each condition is pushed together with its argument, because the placeholders are matched by
// position. A search with AccountName "al", Used 100 and UsedType "gte" gives "WHERE
// al.account_name LIKE ? AND al.used_bytes_out >= ?" with "%al%" and 100.
base::Result<Query> AccountParams::buildSelectQuery(bool count) const {
    Query q;
    q.sql = std::string(count ? kCountSelect : kRowSelect);
    std::vector<std::string> conds;
    if (IsSearch) {
        if (!AccountName.empty()) {
            conds.emplace_back("al.account_name LIKE ?");
            q.args.emplace_back(fmt::format("%{}%", AccountName));
        }
        if (LimitBytes > 0) {
            conds.push_back(fmt::format("al.limit_bytes {} ?", sqlCompare(LimitType)));
            q.args.emplace_back(LimitBytes);
        }
        if (Used >= 1) {
            conds.push_back(fmt::format("{} {} ?", "al.used_bytes_out", sqlCompare(UsedType)));
            q.args.emplace_back(Used);
        } else if (UsedIn > 0) {
            conds.push_back(fmt::format("{} {} ?", "al.used_bytes_in", sqlCompare(UsedType)));
            q.args.emplace_back(UsedIn);
        }
        if (!State.empty()) {
            conds.emplace_back("ast.state = ?");
            q.args.emplace_back(State);
        }
    } else {
        if (AccountName.empty()) return base::Fail(ErrAccountNameIsEmpty());
        conds.emplace_back("al.account_name = ?");
        q.args.emplace_back(AccountName);
    }
    for (size_t i = 0; i < conds.size(); ++i) {
        q.sql += i == 0 ? " WHERE " : " AND ";
        q.sql += conds[i];
    }
    // The count stops before ordering and paging, so it covers all matches and not just the page.
    if (count) return q;
    if (!orderTable.empty() && !orderColumn.empty() && orderDirection != 0) {
        q.sql += fmt::format(" ORDER BY {}.{} {}", orderTable, orderColumn, orderDirection == 2 ? "DESC" : "ASC");
    }
    AppendPage(q.sql, q.args, Limit, Offset);
    return q;
}

base::Result<int64_t> AccountParams::MaxCount() const {
    auto q = buildSelectQuery(true);
    if (!q) return base::Fail(base::Errorf("failed to build query to get max_count for accounts: {}", q.error()));
    int64_t n = 0;
    SV_TRY(db::QuarantineDB().Get(base::Context::Background(), q->sql, q->args, n));
    return n;
}

base::Result<AccountResponse> AccountParams::selectDB() {
    prepare();
    auto q = buildSelectQuery(false);
    if (!q) return base::Fail(base::Wrap(q.error(), "faield to build SQL request"));

    AccountResponse resp;
    db::RowErrors rowErrors;
    auto st = db::QuarantineDB().ForEach(
        base::Context::Background(), q->sql, q->args, [&](const db::Row& row) -> base::Status {
            Account a;
            if (auto e = row.Scan(a.Name, a.LimitBytes, a.ReleasesLimit, a.IncomingFiltrationEnabled, a.UsedBytesOut,
                                  a.UsedBytesIn, a.State);
                !e) {
                rowErrors.Add(fmt::format("scan failed: {}", e.error()));
                // Returning Ok keeps the reading going, so one pass collects the errors of the
                // other bad rows too; the whole select still fails below.
                return base::Ok();
            }
            resp.Items.push_back(std::move(a));
            return base::Ok();
        });
    const auto logger = log::Instance();
    if (!st) {
        logger.Error("failed to query DB", {log::String("query", q->sql), log::Err(st.error())});
        return base::Fail(st.error());
    }
    if (!rowErrors.Empty()) return base::Fail(base::Errorf("select failed, errors: {}", rowErrors.Joined()));

    // The total comes from a second query outside any shared transaction, so it can differ from
    // the rows just read. A failed count is only logged: the page is still returned, with MaxCount
    // left at 0.
    if (auto n = MaxCount(); n) {
        resp.MaxCount = *n;
    } else {
        logger.Error("failed to get max count for accounts", {log::Err(n.error())});
    }
    return resp;
}

base::Result<AccountResponse> AccountParams::Select() {
    auto resp = selectDB();
    if (!resp) return base::Fail(base::Wrap(resp.error(), "query DB failed"));
    for (auto& a : resp->Items) a.fillDefaultsForResponse();
    return resp;
}

}  // namespace sv::models
