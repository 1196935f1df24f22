/*
 * Declares one writer per message table. Each writer owns its values, taken at construction, and
 * later adds its delete or its insert to a transaction. The db::Tx comes from the caller, so
 * several writers can share one, and their rows then stand or fall together. Factories that take a
 * single argument take just a key, since a delete has no use for the other values of a row.
 */
#pragma once
// The row writers of the message tables eh, script_info, es, er, ea and at. Each statement is one per table and
// message: recipients and attachments go in one multi-row INSERT.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/email.h"
#include "models/transactioner.h"

namespace sv::models {

// The SMTP and remote client strings are not constructor arguments. They start empty and stay so
// unless the With methods run, so call those before AppendToInsertTnx.
class emailHead final : public transactioner {
public:
    emailHead(std::string emailID, int64_t receivedDate, std::string subject, int64_t sizeBytes, std::string reasons,
              EmailDirection direction)
        : emailID_(std::move(emailID)),
          receivedDate_(receivedDate),
          subject_(std::move(subject)),
          sizeBytes_(sizeBytes),
          reasons_(std::move(reasons)),
          direction_(direction) {}

    // Returns this same writer by reference so that calls chain; a second call overwrites both
    // values. Keep the owning pointer in a variable first: a reference kept from a chain on the
    // temporary that NewEmailHead returns dangles once the full expression ends.
    emailHead& WithSmtpInfo(std::string auth, std::string helo) {
        smtpAuth_ = std::move(auth);
        smtpHelo_ = std::move(helo);
        return *this;
    }
    emailHead& WithRemoteClientInfo(std::string hostname, std::string ip) {
        remoteClientHostname_ = std::move(hostname);
        remoteClientIP_ = std::move(ip);
        return *this;
    }

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string emailID_;
    int64_t receivedDate_;
    std::string subject_;
    int64_t sizeBytes_;
    std::string reasons_;
    std::string smtpAuth_;
    std::string smtpHelo_;
    std::string remoteClientHostname_;
    std::string remoteClientIP_;
    EmailDirection direction_;
};

class scriptInfo final : public transactioner {
public:
    // All four arguments are strings, so the compiler accepts them in any order; a caller that
    // swaps header and domain gets no error.
    scriptInfo(std::string emailID, std::string header, std::string domain, std::string path)
        : emailID_(std::move(emailID)),
          header_(std::move(header)),
          domain_(std::move(domain)),
          path_(std::move(path)) {}

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string emailID_, header_, domain_, path_;
};

class emailSender final : public transactioner {
public:
    emailSender(std::string emailID, std::string sender) : emailID_(std::move(emailID)), sender_(std::move(sender)) {}

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string emailID_, sender_;
};

class emailRecipient final : public transactioner {
public:
    // The list is taken by value and moved in: a caller passing std::move pays for no copy, and
    // one passing its own variable can change it afterwards without affecting this writer.
    emailRecipient(std::string emailID, std::vector<std::string> recipients)
        : emailID_(std::move(emailID)), recipients_(std::move(recipients)) {}

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    // One INSERT with a group of values per recipient, in list order; nothing for an empty list.
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string emailID_;
    std::vector<std::string> recipients_;
};

class emailAccount final : public transactioner {
public:
    // Either string may be empty, and that decides the scope of a delete: ("m1", "alice") deletes
    // by message m1, ("", "alice") deletes by account, and ("", "") fails.
    emailAccount(std::string emailID, std::string accountName)
        : emailID_(std::move(emailID)), accountName_(std::move(accountName)) {}

    // By message when the writer has an ID, else by account name, else "email id and account name are empty".
    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string emailID_, accountName_;
};

class emailAttachment final : public transactioner {
public:
    emailAttachment(std::string emailID, std::vector<Attachment> attachments)
        : emailID_(std::move(emailID)), attachments_(std::move(attachments)) {}

    base::Status AppendToDeleteTnx(const base::Context& ctx, db::Tx& tx) override;
    // One INSERT with a group of values per attachment, in list order; nothing for an empty list.
    base::Status AppendToInsertTnx(const base::Context& ctx, db::Tx& tx) override;

private:
    std::string emailID_;
    std::vector<Attachment> attachments_;
};

// Returns the concrete type, not a transactioner, so that the caller can still reach WithSmtpInfo
// and WithRemoteClientInfo.
std::unique_ptr<emailHead> NewEmailHead(std::string emailID, int64_t receivedDate, std::string subject,
                                        int64_t sizeBytes, std::string reasons, EmailDirection direction);
// The emailHead constructor has no default for the direction or the other values, so this factory
// has to supply them itself.
std::unique_ptr<emailHead> NewEmailHeadForDelete(std::string emailID);
std::unique_ptr<scriptInfo> NewScriptInfo(std::string emailID, std::string header, std::string domain,
                                          std::string path);
std::unique_ptr<scriptInfo> NewScriptInfoWithId(std::string emailID);
std::unique_ptr<emailSender> NewEmailSender(std::string emailID, std::string sender);
std::unique_ptr<emailSender> NewEmailSenderWithId(std::string emailID);
std::unique_ptr<emailRecipient> NewEmailRecipient(std::string emailID, std::vector<std::string> recipients);
std::unique_ptr<emailRecipient> NewEmailRecipientWithId(std::string emailID);
std::unique_ptr<emailAccount> NewEmailAccount(std::string emailID, std::string accountName);
std::unique_ptr<emailAccount> NewEmailAccountWithId(std::string emailID);
// The one factory that takes no email ID: a delete by account name needs a writer whose ID is
// empty, as an ID would take precedence.
std::unique_ptr<emailAccount> NewEmailAccountWithName(std::string accountName);
std::unique_ptr<emailAttachment> NewEmailAttachment(std::string emailID, std::vector<Attachment> attachments);
std::unique_ptr<emailAttachment> NewEmailAttachmentWithId(std::string emailID);

}  // namespace sv::models
