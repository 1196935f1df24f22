#pragma once
// The held-message record: its index rows, its share of the account's usage and its file, saved and deleted as one.
//
//   models::Email e{.SizeBytes = n, .AccountName = "alice", .Recipients = {"b@x.test"}, .ReceivedDate = now,
//                   .Direction = "out"};
//   models::OperationDoer move([&] { return moveSpoolFileTo(e.ID); });  // runs inside the save's transaction
//   if (auto st = e.Save({&move}); !st) ...                                // e.ID is set even when the save fails
//
//   models::Emails doomed{a, b};
//   auto st = doomed.Delete();  // one transaction for the rows of all; the files go after the commit
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/writer.h"
#include "db/sql.h"
#include "models/email_direction.h"
#include "models/transactioner.h"

namespace sv::models {

struct Attachment {
    std::string ContentType;
    std::string FileName;
    int64_t Size = 0;

    // Both texts blank after trimming Unicode white space, and no size.
    bool Empty() const;
    bool operator==(const Attachment&) const = default;
};

struct ScriptHeader {
    std::string Raw;
    std::string Domain;
    std::string Path;

    // All three blank after trimming Unicode white space.
    bool Empty() const;
    bool operator==(const ScriptHeader&) const = default;
};

// One step run by a save inside its transaction, after the rows and before the commit.
class Operation {
public:
    virtual ~Operation() = default;
    [[nodiscard]] virtual base::Status Do() = 0;
};

class OperationDoer final : public Operation {
public:
    explicit OperationDoer(std::function<base::Status()> fn) : fn_(std::move(fn)) {}
    base::Status Do() override { return fn_(); }

private:
    std::function<base::Status()> fn_;
};

struct Email {
    std::string ID;
    int64_t SizeBytes = 0;
    std::string AccountName;
    std::string Sender;
    std::vector<std::string> Recipients;
    int64_t ReceivedDate = 0;
    std::string Subject;
    // Absent: no list (JSON null); present and empty: an empty list.
    std::optional<std::vector<std::string>> Reasons;
    // "out" or "in" ("undefined" when read from a row with another value).
    std::string Direction;
    std::map<std::string, std::vector<std::string>> Header;
    std::string Body;
    std::vector<Attachment> Attachments;
    std::string Raw;
    models::ScriptHeader ScriptHeader;
    std::string SmtpAuth;
    std::string SmtpHelo;
    std::string RemoteClientHostname;
    std::string RemoteClientIP;

    // Inserts the rows and adds the size to the account's usage (creating the account with the server defaults
    // when it is new), runs the operations, commits; 60 s. Gives the record a new ID when it has none. Concurrent
    // saves share a transaction, each in a savepoint of its own (SaveQueue); this returns after that commit.
    [[nodiscard]] base::Status Save(std::span<Operation* const> operations = {});
    [[nodiscard]] base::Status Save(std::initializer_list<Operation*> operations) {
        return Save(std::span<Operation* const>(operations.begin(), operations.size()));
    }
    // Deletes the message ID (rows and usage in one transaction, then its file); 20 s.
    [[nodiscard]] base::Status Delete() const;

    // "Email{ID: %s, Direction: %s, Size: %d, AccountName: %s, Sender: %s, Recipients: [a b]}"
    std::string String() const;

    // Checks the record, fills ID, builds its insert writers in order.
    [[nodiscard]] base::Result<Transactioners> prepareForInsert();
    // The delete writers, the usage step first.
    [[nodiscard]] base::Result<Transactioners> prepareForDeletion() const;
};

// A list of held messages; Delete removes them all in one transaction.
class Emails : public std::vector<Email> {
public:
    using std::vector<Email>::vector;
    Emails() = default;
    explicit Emails(std::vector<Email> list) : std::vector<Email>(std::move(list)) {}

    // An empty list succeeds at once. Otherwise the rows of every message go in one transaction (20 s), stopping
    // at the first failure; after the commit the files are removed in list order.
    [[nodiscard]] base::Status Delete() const;
};

// Deletes the rows of the messages in one transaction, then removes their files under `storageRoot`. A file that
// cannot be removed after the commit is logged and reported ("failed to remove email file") and the rest go on.
[[nodiscard]] base::Status DeleteEmails(std::span<const Email> emails, std::string_view storageRoot);

// The rows of one message, inside a transaction (no file is touched).
[[nodiscard]] base::Status deleteInTx(const Email& email, const base::Context& ctx, db::Tx& tx);
// Removes the message's file; a missing file and an ID shorter than 36 characters count as removed.
[[nodiscard]] base::Status removeEmailFile(const Email& email, std::string_view storageRoot);

void WriteJSON(base::json::ObjectWriter& w, const Attachment& a);
void WriteJSON(base::json::ObjectWriter& w, const ScriptHeader& s);
void WriteJSON(base::json::ObjectWriter& w, const Email& e);

}  // namespace sv::models
