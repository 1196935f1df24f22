/*
 * Saves and deletes held messages and writes them as JSON. Both database paths turn a record into
 * an ordered list of writers, one per group of rows: Save hands its list to the shared SaveQueue,
 * while DeleteEmails runs the lists of all messages in a transaction of its own. Files are touched
 * only after that transaction commits, so the order of the steps matters. The account's usage is
 * adjusted by a writer in the same list as the rows.
 */
#include "models/email.h"

#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/os_error.h"
#include "base/strings.h"
#include "config/config.h"
#include "db/db.h"
#include "helpers/paths.h"
#include "log/log.h"
#include "models/account_state_updater.h"
#include "models/email_writers.h"
#include "models/errors.h"
#include "models/save_queue.h"
#include "models/timeouts.h"
#include "models/uuid.h"
#include "sentry/sentry.h"

namespace sv::models {

bool Attachment::Empty() const {
    return base::TrimSpace(ContentType).empty() && base::TrimSpace(FileName).empty() && Size == 0;
}

bool ScriptHeader::Empty() const {
    return base::TrimSpace(Raw).empty() && base::TrimSpace(Domain).empty() && base::TrimSpace(Path).empty();
}

std::string Email::String() const {
    return fmt::format("Email{{ID: {}, Direction: {}, Size: {}, AccountName: {}, Sender: {}, Recipients: {}}}", ID,
                       Direction, SizeBytes, AccountName, Sender, base::FormatList(Recipients));
}

namespace {

// Absent and empty lists both become the empty text, so the stored column does not tell them
// apart; {"a", "b"} becomes "a,b".
std::string joinReasons(const std::optional<std::vector<std::string>>& reasons) {
    std::string out;
    if (!reasons) return out;
    for (size_t i = 0; i < reasons->size(); ++i) {
        if (i > 0) out += ',';
        out += (*reasons)[i];
    }
    return out;
}

}  // namespace

// The ID is assigned before the checks, so a record refused below still keeps its new one. The
// writers are built from the fields as they are now, and the script and attachment writers are
// added only when there is something to store.
base::Result<Transactioners> Email::prepareForInsert() {
    if (ID.empty()) ID = NewUUID();
    if (AccountName.empty() || Recipients.empty() || ReceivedDate == 0 || SizeBytes <= 0) {
        return base::Fail(ErrMissingRequiredFields());
    }
    // The text is converted once here, and the head row and the usage step share the result, so
    // both work with the same direction.
    const EmailDirection direction = EmailDirectionFromString(Direction);
    if (IsUndefined(direction)) return base::Fail(ErrInvalidEmailDirection());

    Transactioners objects;
    auto head = NewEmailHead(ID, ReceivedDate, Subject, SizeBytes, joinReasons(Reasons), direction);
    head->WithSmtpInfo(SmtpAuth, SmtpHelo).WithRemoteClientInfo(RemoteClientHostname, RemoteClientIP);
    objects.push_back(std::move(head));
    if (!ScriptHeader.Empty()) {
        objects.push_back(NewScriptInfo(ID, ScriptHeader.Raw, ScriptHeader.Domain, ScriptHeader.Path));
    }
    objects.push_back(NewEmailSender(ID, Sender));
    objects.push_back(NewEmailRecipient(ID, Recipients));
    objects.push_back(NewEmailAccount(ID, AccountName));
    objects.push_back(NewAccountStateUpdaterForInsert(ID, AccountName, SizeBytes, direction));
    if (!Attachments.empty()) objects.push_back(NewEmailAttachment(ID, Attachments));
    return objects;
}

// The writers stay owned by this call while the queue works on them, which holds because the
// queue's Save returns only after the commit.
base::Status Email::Save(std::span<Operation* const> operations) {
    auto objects = prepareForInsert();
    if (!objects) return base::Fail(base::Errorf("failed to prepare for insert email: {}", objects.error()));
    // Saves that arrive while another commit runs share the next one (see SaveQueue).
    return SaveQueue::Instance().Save(*objects, SizeBytes, AccountName, operations);
}

// Only the ID is required, so a sparsely filled record can be deleted too. Unlike on insert, the
// attachment and script writers are always added, because the record may not show whether such
// rows exist.
base::Result<Transactioners> Email::prepareForDeletion() const {
    if (ID.empty()) return base::Fail(ErrEmailIDIsEmpty());
    Transactioners objects;
    // The usage step reads the size and direction from eh and the owner from ea before they go.
    objects.push_back(NewAccountStateUpdaterForDelete(ID, AccountName));
    objects.push_back(NewEmailHeadForDelete(ID));
    objects.push_back(NewEmailSenderWithId(ID));
    objects.push_back(NewEmailRecipientWithId(ID));
    objects.push_back(NewEmailAccountWithId(ID));
    objects.push_back(NewEmailAttachmentWithId(ID));
    objects.push_back(NewScriptInfoWithId(ID));
    return objects;
}

// Leaves the commit to the caller, which lets DeleteEmails put many messages into one transaction.
// The first failing writer ends the sequence, and the caller must then not commit.
base::Status deleteInTx(const Email& email, const base::Context& ctx, db::Tx& tx) {
    auto objects = email.prepareForDeletion();
    if (!objects) return base::Fail(base::Errorf("failed to prepare object {}: {}", email.ID, objects.error()));
    for (auto& o : *objects) {
        if (auto st = o->AppendToDeleteTnx(ctx, tx); !st) return st;
    }
    return base::Ok();
}

base::Status removeEmailFile(const Email& email, std::string_view storageRoot) {
    auto path = helpers::BuildFilePath(storageRoot, email.ID);
    // A row whose id is no identifier names no file of the tree: nothing is touched, and the row's removal says so.
    if (!path) return base::Fail(path.error());
    // A file, or an empty directory, as the standard library's remove does.
    if (::unlink(path->c_str()) == 0) return base::Ok();
    // Saved at once because rmdir below overwrites errno.
    int err = errno;
    if (err == ENOENT) return base::Ok();
    if (::rmdir(path->c_str()) == 0) return base::Ok();
    // ENOTDIR only says that the path is no directory, so the unlink error is the useful one:
    // EACCES on a plain file stays EACCES. For a directory that still has entries, the rmdir
    // error, such as ENOTEMPTY, is reported instead.
    if (errno != ENOTDIR) err = errno;
    return base::Fail(base::PathError("remove", *path, err));
}

base::Status DeleteEmails(std::span<const Email> emails, std::string_view storageRoot) {
    if (emails.empty()) return base::Ok();
    {
        // The enclosing block ends the deadline and the transaction object before file work
        // starts, so slow file removal does not use up the database timeout.
        ScopedTimeout deadline(kDeleteTimeout);
        const base::Context& ctx = deadline.Ctx();
        auto tx = db::QuarantineDB().Begin(ctx);
        if (!tx) return base::Fail(base::Errorf("failed to init transaction: {}", tx.error()));
        for (const Email& e : emails) {
            // Returning here skips the commit for the whole list, and no file has been touched
            // yet, so the messages handled earlier in the loop keep their files as well.
            if (auto st = deleteInTx(e, ctx, *tx); !st) return st;
        }
        if (auto st = tx->Commit(); !st) return st;
    }
    // Only once the rows are gone: a failed removal leaves a stray file, never rows without their file.
    const auto logger = log::Instance();
    for (const Email& e : emails) {
        // The rows are already committed as gone, so a failure here is reported and the loop goes
        // on; the function still returns success.
        if (auto st = removeEmailFile(e, storageRoot); !st) {
            sentry::LogErrorAndCaptureException(logger.With({log::String("emailID", e.ID)}),
                                                "failed to remove email file", st.error());
        }
    }
    return base::Ok();
}

// Treats this record as a list of one, so single and bulk deletion share the same order of rows
// first and file second.
base::Status Email::Delete() const {
    return DeleteEmails(std::span<const Email>(this, 1), config::Instance().Storage.RootDir);
}

base::Status Emails::Delete() const { return DeleteEmails(*this, config::Instance().Storage.RootDir); }

// ---- JSON ----

void WriteJSON(base::json::ObjectWriter& w, const Attachment& a) {
    w.OmitEmpty("content_type", a.ContentType).OmitEmpty("file_name", a.FileName).OmitEmpty("size", a.Size);
}

// Writes its three fields even when they are blank, unlike an attachment, so readers can count on
// the keys being there.
void WriteJSON(base::json::ObjectWriter& w, const ScriptHeader& s) {
    w.Field("raw", s.Raw).Field("domain", s.Domain).Field("path", s.Path);
}

void WriteJSON(base::json::ObjectWriter& w, const Email& e) {
    w.OmitEmpty("email_id", e.ID)
        .OmitEmpty("size_bytes", e.SizeBytes)
        .OmitEmpty("account_name", e.AccountName)
        .OmitEmpty("sender", e.Sender)
        .OmitEmpty("recipients", e.Recipients)
        .OmitEmpty("received_date", e.ReceivedDate)
        .OmitEmpty("subject", e.Subject)
        .Field("reasons", e.Reasons)
        .OmitEmpty("email_direction", e.Direction)
        .OmitEmpty("header", e.Header);
    // Body and Raw may hold bytes that are not valid JSON text, hence the base64. Emptiness is
    // tested by hand so that nothing is encoded and no key is written for an empty value.
    if (!e.Body.empty()) w.Field("body", base::Base64Encode(e.Body));
    w.OmitEmpty("attachments", e.Attachments);
    if (!e.Raw.empty()) w.Field("raw", base::Base64Encode(e.Raw));
    w.Field("script_header", e.ScriptHeader);
}

}  // namespace sv::models
