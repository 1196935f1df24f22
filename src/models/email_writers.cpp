/*
 * Inserts and deletes the rows that describe one held message in the tables eh, script_info, es,
 * er, ea and at. A writer object is built with its values by one of the factory functions at the
 * end, then binds them to a fixed statement when its insert or delete method is called. The
 * statements run on the transaction the caller passes in, and nothing here commits or rolls back,
 * so grouping the tables into one atomic change is the caller's part. Database failures come back
 * through one helper that adds the operation and the table to the cause.
 */
#include "models/email_writers.h"

#include "base/strings.h"

namespace sv::models {

base::Error operationError(std::string_view operation, std::string_view table, const base::Error& cause) {
    return base::Wrap(cause, "{} {} failed", operation, base::Quote(table));
}

namespace {

// The table name serves the error text only. The statement names its own table, so a caller must
// keep the two in step or a failure will point at the wrong one.
base::Status run(const base::Context& ctx, db::Tx& tx, std::string_view op, std::string_view table,
                 std::string_view sql, const db::Args& args) {
    // Only the error is read from the result. How many rows changed is not checked here.
    if (auto r = tx.Exec(ctx, sql, args); !r) return base::Fail(operationError(op, table, r.error()));
    return base::Ok();
}

// The statement must have exactly one placeholder, since the identifier is the only value bound.
base::Status deleteByID(const base::Context& ctx, db::Tx& tx, std::string_view table, std::string_view sql,
                        const std::string& id) {
    return run(ctx, tx, "delete", table, sql, {id});
}

// "INSERT INTO t (cols) VALUES (?, ?), (?, ?)" with `groups` groups of `width` placeholders.
std::string multiRowInsert(std::string_view head, size_t width, size_t groups) {
    std::string group = "(";
    for (size_t i = 0; i < width; ++i) group += i == 0 ? "?" : ", ?";
    group += ")";
    std::string sql(head);
    sql += " VALUES ";
    for (size_t i = 0; i < groups; ++i) {
        if (i > 0) sql += ", ";
        sql += group;
    }
    return sql;
}

}  // namespace

// Values bind by position: the ten entries must stay in the order of the column list. The
// direction is stored as its enum number, so renumbering the enum would change the meaning of rows
// already stored.
base::Status emailHead::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    return run(ctx, tx, "insert", "eh",
               "INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, smtp_auth, smtp_helo, "
               "remote_client_hostname, remote_client_ip, direction) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
               {emailID_, receivedDate_, subject_, sizeBytes_, reasons_, smtpAuth_, smtpHelo_, remoteClientHostname_,
                remoteClientIP_, static_cast<int64_t>(direction_)});
}

base::Status emailHead::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    return deleteByID(ctx, tx, "eh", "DELETE FROM eh WHERE email_id = ?", emailID_);
}

base::Status scriptInfo::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    return run(ctx, tx, "insert", "script_info",
               "INSERT INTO script_info (email_id, script_header, script_domain, script_path) VALUES (?, ?, ?, ?)",
               {emailID_, header_, domain_, path_});
}

base::Status scriptInfo::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    return deleteByID(ctx, tx, "script_info", "DELETE FROM script_info WHERE email_id = ?", emailID_);
}

base::Status emailSender::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    return run(ctx, tx, "insert", "es", "INSERT INTO es (email_id, sender) VALUES (?, ?)", {emailID_, sender_});
}

base::Status emailSender::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    return deleteByID(ctx, tx, "es", "DELETE FROM es WHERE email_id = ?", emailID_);
}

// An empty list succeeds without touching the database. Otherwise one statement writes a row per
// recipient: message m1 with recipients a and b binds m1, a, m1, b to two groups. Repeated
// recipients are not merged here.
base::Status emailRecipient::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    if (recipients_.empty()) return base::Ok();
    db::Args args;
    args.reserve(recipients_.size() * 2);
    for (const auto& r : recipients_) {
        args.emplace_back(emailID_);
        args.emplace_back(r);
    }
    return run(ctx, tx, "insert", "er", multiRowInsert("INSERT INTO er (email_id, recipient)", 2, recipients_.size()),
               args);
}

base::Status emailRecipient::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    return deleteByID(ctx, tx, "er", "DELETE FROM er WHERE email_id = ?", emailID_);
}

base::Status emailAccount::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    return run(ctx, tx, "insert", "ea", "INSERT INTO ea (email_id, account_name) VALUES (?, ?)",
               {emailID_, accountName_});
}

// The identifier wins when both fields are set, and the account name is then ignored, so the
// message's rows go for every account. With a name alone, the account's rows go across all
// messages. With neither, it fails before any statement runs.
base::Status emailAccount::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    if (!emailID_.empty()) return deleteByID(ctx, tx, "ea", "DELETE FROM ea WHERE email_id = ?", emailID_);
    if (!accountName_.empty()) {
        return run(ctx, tx, "delete", "ea", "DELETE FROM ea WHERE account_name = ?", {accountName_});
    }
    return base::Fail(base::Error("email id and account name are empty"));
}

base::Status emailAttachment::AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) {
    if (attachments_.empty()) return base::Ok();
    db::Args args;
    // Four values per attachment, matching the width given to the insert below: 2 attachments bind
    // 8 values. A new column has to change the list, the width and this loop together.
    args.reserve(attachments_.size() * 4);
    for (const auto& a : attachments_) {
        args.emplace_back(emailID_);
        args.emplace_back(a.FileName);
        args.emplace_back(a.ContentType);
        args.emplace_back(a.Size);
    }
    return run(ctx, tx, "insert", "at",
               multiRowInsert("INSERT INTO at (email_id, name, content_type, size)", 4, attachments_.size()), args);
}

base::Status emailAttachment::AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) {
    return deleteByID(ctx, tx, "at", "DELETE FROM at WHERE email_id = ?", emailID_);
}

std::unique_ptr<emailHead> NewEmailHead(std::string emailID, int64_t receivedDate, std::string subject,
                                        int64_t sizeBytes, std::string reasons, EmailDirection direction) {
    return std::make_unique<emailHead>(std::move(emailID), receivedDate, std::move(subject), sizeBytes,
                                       std::move(reasons), direction);
}
// Meant for the delete, which reads only the identifier. Inserting this object would store a head
// with zero and empty values.
std::unique_ptr<emailHead> NewEmailHeadForDelete(std::string emailID) {
    return NewEmailHead(std::move(emailID), 0, "", 0, "", EmailDirection::Undefined);
}
std::unique_ptr<scriptInfo> NewScriptInfo(std::string emailID, std::string header, std::string domain,
                                          std::string path) {
    return std::make_unique<scriptInfo>(std::move(emailID), std::move(header), std::move(domain), std::move(path));
}
std::unique_ptr<scriptInfo> NewScriptInfoWithId(std::string emailID) {
    return NewScriptInfo(std::move(emailID), "", "", "");
}
std::unique_ptr<emailSender> NewEmailSender(std::string emailID, std::string sender) {
    return std::make_unique<emailSender>(std::move(emailID), std::move(sender));
}
std::unique_ptr<emailSender> NewEmailSenderWithId(std::string emailID) {
    return NewEmailSender(std::move(emailID), "");
}
std::unique_ptr<emailRecipient> NewEmailRecipient(std::string emailID, std::vector<std::string> recipients) {
    return std::make_unique<emailRecipient>(std::move(emailID), std::move(recipients));
}
// Without recipients its insert does nothing, and its delete removes all recipient rows of the
// message.
std::unique_ptr<emailRecipient> NewEmailRecipientWithId(std::string emailID) {
    return NewEmailRecipient(std::move(emailID), {});
}
std::unique_ptr<emailAccount> NewEmailAccount(std::string emailID, std::string accountName) {
    return std::make_unique<emailAccount>(std::move(emailID), std::move(accountName));
}
std::unique_ptr<emailAccount> NewEmailAccountWithId(std::string emailID) {
    return NewEmailAccount(std::move(emailID), "");
}
// The empty identifier is what steers the delete to its account name branch.
std::unique_ptr<emailAccount> NewEmailAccountWithName(std::string accountName) {
    return NewEmailAccount("", std::move(accountName));
}
std::unique_ptr<emailAttachment> NewEmailAttachment(std::string emailID, std::vector<Attachment> attachments) {
    return std::make_unique<emailAttachment>(std::move(emailID), std::move(attachments));
}
std::unique_ptr<emailAttachment> NewEmailAttachmentWithId(std::string emailID) {
    return NewEmailAttachment(std::move(emailID), {});
}

}  // namespace sv::models
