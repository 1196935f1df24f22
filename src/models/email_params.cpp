#include "models/email_params.h"

#include <fmt/format.h>

#include <unordered_map>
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

struct SortKey {
    std::string_view table;
    std::string_view column;
};

SortKey sortKey(std::string_view name) {
    static const std::unordered_map<std::string_view, SortKey> kKeys = {
        {"sender", {"es", "sender"}},
        {"subject", {"eh", "subject"}},
        {"email_id", {"eh", "email_id"}},
        {"recipient", {"er", "recipient"}},
        {"account_name", {"ea", "account_name"}},
        {"received_date", {"eh", "received_date"}},
    };
    auto it = kKeys.find(name);
    return it == kKeys.end() ? SortKey{"eh", "email_id"} : it->second;
}

std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

std::string like(std::string_view v) { return fmt::format("%{}%", v); }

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
    return row.Err();
}

// "" gives no list; "a,,b" keeps its empty entry.
std::optional<std::vector<std::string>> splitReasons(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return base::Split(text, ',');
}

// One Email per identifier, in the order of their first rows; later rows add their recipient only.
std::vector<Email> buildMailsResponse(std::vector<emailRecord>& rows) {
    std::vector<Email> out;
    std::unordered_map<std::string, size_t> index;
    for (auto& r : rows) {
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

}  // namespace

void WriteJSON(base::json::ObjectWriter& w, const EmailResponse& r) {
    w.Field("items", r.Items).Field("max_count", r.MaxCount);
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
        const SortKey key = sortKey(std::string_view(OrderBy).substr(0, OrderBy.size() - 1));
        orderTable = std::string(key.table);
        orderColumn = std::string(key.column);
    } else {
        orderDirection = 0;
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
    if (!Subject.empty()) {
        conds.emplace_back("eh.subject LIKE ?");
        args.emplace_back(like(Subject));
    }
    if (!Reason.empty()) {
        conds.emplace_back("eh.reasons LIKE ?");
        args.emplace_back(like(Reason));
    }
    if (!Sender.empty()) {
        conds.emplace_back("es.sender LIKE ?");
        args.emplace_back(like(Sender));
    }
    if (!AccountName.empty()) {
        conds.emplace_back("ea.account_name = ?");
        args.emplace_back(AccountName);
    }
    if (!AnyDirection) {
        conds.emplace_back("eh.direction = ?");
        args.emplace_back(static_cast<int64_t>(EmailDirectionFromString(Direction)));
    }
    if (Recipients.size() == 1) {
        conds.emplace_back("er.recipient LIKE ?");
        args.emplace_back(like(Recipients.front()));
    } else if (Recipients.size() > 1) {
        conds.push_back(fmt::format("er.recipient IN ({})", placeholders(Recipients.size())));
        for (const auto& r : Recipients) args.emplace_back(r);
    }
    if (ReceivedDate >= 1) {
        conds.emplace_back("eh.received_date = ?");
        args.emplace_back(ReceivedDate);
    } else if (Since >= 1) {
        conds.emplace_back("eh.received_date >= ?");
        args.emplace_back(Since);
    } else {
        if (ReceivedDateFrom > 0) {
            conds.emplace_back("eh.received_date >= ?");
            args.emplace_back(ReceivedDateFrom);
        }
        if (ReceivedDateTo > 0) {
            conds.emplace_back("eh.received_date <= ?");
            args.emplace_back(ReceivedDateTo);
        }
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
    if (Limit > 0) {
        inner += " LIMIT ?";
        args.emplace_back(Limit);
    }
    if (Offset > 0) {
        inner += " OFFSET ?";
        args.emplace_back(Offset);
    }
    q.sql = fmt::format("SELECT {} FROM {} WHERE eh.email_id IN ({}){}", kListingColumns, kJoinedTables, inner, order);
    q.args = std::move(args);
    return q;
}

base::Result<int64_t> EmailParams::MaxCount() const {
    const Query q = buildSelectQuery(true);
    int64_t n = 0;
    SV_TRY(db::QuarantineDB().Get(base::Context::Background(), q.sql, q.args, n));
    return n;
}

base::Result<EmailResponse> EmailParams::Select() {
    SV_TRY(validate());
    prepare();
    const Query q = buildSelectQuery(false);

    std::vector<emailRecord> rows;
    db::RowErrors rowErrors;
    auto st =
        db::QuarantineDB().ForEach(base::Context::Background(), q.sql, q.args, [&](const db::Row& row) -> base::Status {
            emailRecord r;
            if (auto e = scanRecord(row, r); !e) {
                rowErrors.Add(fmt::format("scan failed: {}", e.error()));
                return base::Ok();
            }
            rows.push_back(std::move(r));
            return base::Ok();
        });
    const auto logger = log::Instance();
    if (!st) {
        logger.Error("failed to query DB", {log::String("query", q.sql), log::Err(st.error())});
        return base::Fail(st.error());
    }
    if (!rowErrors.Empty()) return base::Fail(base::Errorf("select failed, errors: {}", rowErrors.Joined()));

    EmailResponse resp;
    if (auto n = MaxCount(); n) {
        resp.MaxCount = *n;
    } else {
        logger.Error("failed to get max count for emails", {log::Err(n.error())});
    }
    resp.Items = buildMailsResponse(rows);
    return resp;
}

}  // namespace sv::models
