// Saving and deleting held messages on a real migrated database: the rows, the account's usage, the files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "db/db.h"
#include "models/email.h"
#include "models/email_writers.h"
#include "models/models_testing.h"
#include "models/save_queue.h"
#include "sentry/fake_collector.h"
#include "sentry/hub.h"
#include "testing/status.h"

namespace sv::models {
namespace {

namespace fs = std::filesystem;
using testing::Count;
using testing::Exec;
using testing::NewEmail;
using testing::Rows;
using Strings = std::vector<std::string>;

// Runs message saves and deletes against a migrated database and checks the outcome as text rows,
// so column order and stored form are part of what is pinned. A save writes a message's rows, adds
// its size to the account's counter for its direction and creates the account when it is new, as
// one unit that leaves nothing behind on failure. A delete undoes the message's rows and usage in
// a transaction, and the message file goes only after the commit. The save tests also drive the
// shared save queue from several threads; the delete tests build their messages through a fixture
// that pairs each one with a file.
class EmailSave : public testing::ModelsDB {};

TEST_F(EmailSave, ThreeRecipientsWriteEveryIndexRowAndCreateTheAccount) {
    Email e = NewEmail("u9", "out", 1234);
    e.Recipients = {"c@x.test", "a@x.test", "b@x.test"};
    e.Reasons = std::vector<std::string>{};
    e.ScriptHeader = {" ", "\xc2\xa0", ""};  // blank: no script row
    e.SmtpAuth = "auth";
    e.SmtpHelo = "helo";
    e.RemoteClientHostname = "mx.test";
    e.RemoteClientIP = "192.0.2.1";
    SV_ASSERT_OK(e.Save());
    ASSERT_EQ(e.ID.size(), 36u);

    // The last column is the direction, where "out" is stored as 1. The empty field between 1234
    // and auth is the reasons column, written from an empty list.
    EXPECT_EQ(Rows("SELECT * FROM eh"), Strings{e.ID + "|1700000000|hello|1234||auth|helo|192.0.2.1|mx.test|1"});
    EXPECT_EQ(Rows("SELECT * FROM es"), Strings{e.ID + "|s@example.test"});
    // Ordering by rowid shows insertion order, so c, a, b proves that the recipients are stored in
    // the order given and not sorted.
    EXPECT_EQ(Rows("SELECT * FROM er ORDER BY rowid"),
              (Strings{e.ID + "|c@x.test", e.ID + "|a@x.test", e.ID + "|b@x.test"}));
    EXPECT_EQ(Rows("SELECT * FROM ea"), Strings{e.ID + "|u9"});
    EXPECT_EQ(Count("at"), 0);
    EXPECT_EQ(Count("script_info"), 0);
    // The first save creates the account and books its bytes at once: 1234 is in the outgoing
    // counter, while the incoming one starts at 0.
    EXPECT_EQ(Rows("SELECT * FROM al"), Strings{"u9|-1|1234|-1|0|-1"});
    EXPECT_EQ(Rows("SELECT * FROM ast"), Strings{"u9|active"});
    EXPECT_TRUE(log_.Has("there is no account, creating it with defaults"));
}

TEST_F(EmailSave, ScriptAttachmentsAndReasonsAreStored) {
    Email e = NewEmail();
    // An identifier set beforehand is kept by Save; the first test leaves it empty and gets a
    // generated one of 36 characters.
    e.ID = "11111111-2222-4333-8444-555555555555";
    e.Reasons = std::vector<std::string>{"a", "", "b"};
    e.ScriptHeader = {"X-Script: /x.php", "d.test", "/x.php"};
    e.Attachments = {{"text/plain", "a.txt", 3}, {"image/png", "b.png", 4}};
    SV_ASSERT_OK(e.Save());
    // Reasons are joined with commas and an empty one keeps its place, so three entries give
    // "a,,b" and not "a,b".
    EXPECT_EQ(Rows("SELECT reasons FROM eh"), Strings{"a,,b"});
    EXPECT_EQ(Rows("SELECT * FROM script_info"), Strings{e.ID + "|X-Script: /x.php|d.test|/x.php"});
    // The initializers above give type, name, size, but the table's columns run name, type, size;
    // swapping the two texts would show here.
    EXPECT_EQ(Rows("SELECT * FROM at ORDER BY rowid"),
              (Strings{e.ID + "|a.txt|text/plain|3", e.ID + "|b.png|image/png|4"}));

    Email none = NewEmail();
    // An absent list, unlike the empty list in the first test, has no value at all, yet it must
    // save and read back as empty text too.
    none.Reasons.reset();
    SV_ASSERT_OK(none.Save());
    EXPECT_EQ(Rows("SELECT reasons FROM eh WHERE email_id = ?", {none.ID}), Strings{""});
}

TEST_F(EmailSave, UsageAddsUpPerDirection) {
    SV_ASSERT_OK(NewEmail("u1", "out", 100).Save());
    SV_ASSERT_OK(NewEmail("u1", "in", 50).Save());
    EXPECT_EQ(Rows("SELECT used_bytes_out, used_bytes_in FROM al WHERE account_name = 'u1'"), Strings{"100|50"});
    // The second outgoing message adds to its own counter only: 100 + 7 = 107, with the incoming
    // 50 untouched.
    SV_ASSERT_OK(NewEmail("u1", "out", 7).Save());
    EXPECT_EQ(Rows("SELECT used_bytes_out, used_bytes_in FROM al WHERE account_name = 'u1'"), Strings{"107|50"});
    EXPECT_EQ(Count("ast"), 1);
}

TEST_F(EmailSave, OperationsRunInOrderInsideTheTransaction) {
    std::vector<int> ran;
    OperationDoer first([&] {
        ran.push_back(1);
        return base::Ok();
    });
    OperationDoer second([&] {
        ran.push_back(2);
        return base::Ok();
    });
    Email e = NewEmail();
    // Save gets the addresses of the doers, so both must outlive the call.
    SV_ASSERT_OK(e.Save({&first, &second}));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(Count("eh"), 1);
}

// Saves that queue while a commit runs share the next one; the one whose operation fails goes alone.
TEST_F(EmailSave, SavesQueuedDuringACommitShareTheNextAndFailAlone) {
    std::promise<void> leading;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Keeps the lead's save in progress: it reports that it is running, then blocks until the gate
    // opens. The promise can be set only once, so this operation must not run twice.
    OperationDoer hold([&] {
        leading.set_value();
        gate.wait();
        return base::Ok();
    });
    OperationDoer boom([] { return base::Status(base::Fail(base::Error("disk gone"))); });
    Email lead = NewEmail("grp", "out", 1000);
    std::thread first([&] { SV_EXPECT_OK(lead.Save({&hold})); });
    // Waits until the lead is inside its operation; without this the later saves could be queued
    // first and join the lead's group.
    leading.get_future().wait();

    // The queue is one instance for the process, so its counters are compared as differences. The
    // lead is blocked at this point and its group is not counted yet, which is why it appears in
    // the differences below.
    const auto before = SaveQueue::Instance().Counted();
    constexpr int kQueued = 6;
    std::vector<Email> emails;
    for (int i = 0; i < kQueued; ++i) emails.push_back(NewEmail("grp", i % 2 ? "in" : "out", 10 + i));
    // Sized before the threads start, so each thread writes its own element and nothing
    // reallocates; no lock is needed, and the joins make the results visible here.
    std::vector<base::Status> results(kQueued, base::Ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < kQueued; ++i) {
        threads.emplace_back([&, i] {
            // Message 3 is incoming with 13 bytes. Its failure must reach only its own caller,
            // although it was queued with five saves that succeed.
            if (i == 3) {
                results[i] = emails[i].Save({&boom});
            } else {
                results[i] = emails[i].Save();
            }
        });
    }
    // The pause must be long enough for all six to reach the queue; one that came after the
    // release could need a further group and break the count of 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // they queue behind the held commit
    release.set_value();
    first.join();
    for (auto& t : threads) t.join();

    for (int i = 0; i < kQueued; ++i) {
        if (i == 3) {
            ASSERT_FALSE(results[i].has_value());
            EXPECT_EQ(results[i].error().Text(), "failed to do operation: disk gone");
        } else {
            SV_EXPECT_OK(results[i]);
        }
    }
    const auto after = SaveQueue::Instance().Counted();
    // The lead's group, then one for all the queued.
    EXPECT_EQ(after.groups - before.groups, 2u);
    // The failing message is counted as well: 1 lead + 6 queued = 7. Its separate run does not add
    // a third group above.
    EXPECT_EQ(after.messages - before.messages, static_cast<uint64_t>(kQueued + 1));
    // The largest size is not a difference but a running maximum, so earlier saves in the process
    // may have raised it; hence at least, not equal.
    EXPECT_GE(after.largest, static_cast<uint64_t>(kQueued));
    EXPECT_EQ(Count("eh"), kQueued);  // the lead and five of the group
    EXPECT_EQ(Rows("SELECT count(*) FROM eh WHERE email_id = ?", {emails[3].ID}), Strings{"0"});
    // out: 1000 + 10 + 12 + 14; in: 11 + 15 (13 failed)
    EXPECT_EQ(Rows("SELECT used_bytes_out, used_bytes_in FROM al WHERE account_name = 'grp'"), Strings{"1036|26"});
}

// Every failing save leaves no message row, no usage and no new account.
TEST_F(EmailSave, FailuresWriteNothing) {
    // Gives the database one message and one account, which serve both as the identifier to
    // collide with and as the baseline of one row per table.
    SV_ASSERT_OK(NewEmail("held", "out", 10).Save());
    const std::string heldID = Rows("SELECT email_id FROM eh").at(0);
    OperationDoer boom([] { return base::Status(base::Fail(base::Error("boom"))); });

    struct Case {
        std::string name;
        // Takes the message by reference so that a case can spoil it just before saving.
        std::function<base::Status(Email&)> save;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"operation fails", [&](Email& e) { return e.Save({&boom}); }, "failed to do operation: boom"},
        {"duplicate id",
         [&](Email& e) {
             e.ID = heldID;
             return e.Save();
         },
         "failed to append to insert: insert \"eh\" failed: UNIQUE constraint failed: eh.email_id"},
        {"missing fields",
         [](Email& e) {
             e.Recipients.clear();
             return e.Save();
         },
         "failed to prepare for insert email: missing required field(s)"},
        {"bad direction",
         [](Email& e) {
             // Save accepts directions in lower case only, so "IN" is refused instead of being
             // folded to "in".
             e.Direction = "IN";
             return e.Save();
         },
         "failed to prepare for insert email: invalid email direction"},
    };
    for (const auto& c : cases) {
        // This account does not exist yet, so a save that failed after creating it or booking its
        // 99 bytes would show up in the al rows checked below.
        Email e = NewEmail("fresh", "out", 99);
        auto st = c.save(e);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().Text(), c.want) << c.name;
        EXPECT_EQ(Count("eh"), 1) << c.name;
        EXPECT_EQ(Count("es"), 1) << c.name;
        EXPECT_EQ(Count("er"), 1) << c.name;
        EXPECT_EQ(Count("ea"), 1) << c.name;
        EXPECT_EQ(Rows("SELECT account_name, used_bytes_out FROM al"), Strings{"held|10"}) << c.name;
        EXPECT_EQ(Count("ast"), 1) << c.name;
    }
}

TEST_F(EmailSave, AccountWithoutStateRowCannotBeCreatedAgain) {
    // Leaves an account with an al row but no ast row. Save then takes the path that creates the
    // account and hits the unique name in al, and the message rows must go with it.
    Exec("INSERT INTO al (account_name, limit_bytes, used_bytes_out) VALUES ('u9', -1, 0)");
    Email e = NewEmail("u9");
    auto st = e.Save();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "failed to append to insert: failed to create account u9: failed to append to insert account u9: "
              "insert \"al\" failed: UNIQUE constraint failed: al.account_name");
    EXPECT_EQ(Count("eh"), 0);
}

TEST_F(EmailSave, ClosedDatabase) {
    db::Close();
    Email e = NewEmail();
    auto st = e.Save();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to init transaction: sql: database is closed");
    // The identifier is assigned before the transaction is opened, so the message has one even
    // though nothing was stored.
    EXPECT_EQ(e.ID.size(), 36u);
}

TEST_F(EmailSave, WriterFailureNamesOperationAndTableAndKeepsTheCause) {
    // The transaction is opened with a live context, so the expiry below can only come from the
    // insert.
    auto tx = db::QuarantineDB().Begin(testing::Ctx());
    SV_ASSERT_OK(tx);
    auto [expired, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(1));
    // Waiting for the expiry makes the failure certain instead of a race with a one-nanosecond
    // timer.
    ASSERT_TRUE(expired.WaitFor(std::chrono::seconds(5)));
    auto st = NewEmailRecipient("id", {"a@x", "b@x"})->AppendToInsertTnx(expired, *tx);
    cancel();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "insert \"er\" failed: context deadline exceeded");
    // The text names the operation and table, but the original error must stay reachable through
    // the wrapping, since callers compare by identity.
    EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded()));

    // With neither an identifier nor an account there is nothing to select rows by, so the delete
    // is refused with its own error.
    auto none = NewEmailAccount("", "")->AppendToDeleteTnx(testing::Ctx(), *tx);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "email id and account name are empty");
}

// ---- delete ----

class EmailDelete : public testing::ModelsDB {
protected:
    // Saves a message, puts a file in place for it and records the path, so files_[i] belongs to
    // the i-th message made here. The file comes after the save because its name needs the
    // identifier. The check is non-fatal because googletest's fatal assertions need a function
    // returning void.
    Email Saved(std::string account = "u1", std::string direction = "out", int64_t size = 100) {
        Email e = NewEmail(std::move(account), std::move(direction), size);
        SV_EXPECT_OK(e.Save());
        files_.push_back(PutFile(e.ID));
        return e;
    }
    // Counts rows in the six tables that hold parts of a message; al and ast are left out because
    // accounts outlive their messages. A plain message from Saved has four: eh, es, er and ea.
    int64_t MessageRows() {
        return Count("eh") + Count("es") + Count("er") + Count("ea") + Count("at") + Count("script_info");
    }
    std::vector<std::string> files_;
};

TEST_F(EmailDelete, RowsUsageAndFileGo) {
    Email keep = Saved("u1", "out", 30);
    // Saved cannot be used here, as the script header and attachment must be set before saving;
    // the file is therefore tracked apart from files_.
    Email e = NewEmail("u1", "out", 100);
    e.ScriptHeader = {"h", "d", "p"};
    e.Attachments = {{"text/plain", "a", 1}};
    SV_ASSERT_OK(e.Save());
    const std::string file = PutFile(e.ID);

    SV_ASSERT_OK(e.Delete());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Rows("SELECT email_id FROM eh"), Strings{keep.ID});
    EXPECT_EQ(Count("at"), 0);
    EXPECT_EQ(Count("script_info"), 0);
    EXPECT_EQ(MessageRows(), 4);  // keep's eh, es, er, ea
    // Usage was 30 + 100 = 130, and removing the 100-byte message leaves 30.
    EXPECT_EQ(Rows("SELECT used_bytes_out, used_bytes_in FROM al"), Strings{"30|0"});
    EXPECT_EQ(Rows("SELECT state FROM ast"), Strings{"active"});
    EXPECT_TRUE(fs::exists(files_.at(0)));
}

TEST_F(EmailDelete, MissingFileCountsAsRemoved) {
    Email e = Saved("u1", "in", 40);
    // With the file gone beforehand, the delete must still succeed and take the 40 bytes off the
    // account.
    fs::remove(files_.at(0));
    SV_ASSERT_OK(e.Delete());
    EXPECT_EQ(MessageRows(), 0);
    EXPECT_EQ(Rows("SELECT used_bytes_in FROM al"), Strings{"0"});
}

TEST_F(EmailDelete, ListFailingAtItsSecondMessageKeepsEverything) {
    // A braced list evaluates its elements left to right, so the order of files_ matches the list.
    Emails list{Saved(), Saved(), Saved()};
    // Without its ea row the second message has no owner to find, so the delete fails after the
    // first message was handled. The rows, the usage of 3 × 100 = 300 and all three files must be
    // as before.
    Exec("DELETE FROM ea WHERE email_id = ?", {list[1].ID});
    const int64_t rowsBefore = MessageRows();

    auto st = list.Delete();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("failed to get account:"), std::string::npos) << st.error().Text();
    EXPECT_EQ(MessageRows(), rowsBefore);
    EXPECT_EQ(Rows("SELECT used_bytes_out FROM al"), Strings{"300"});
    for (const auto& f : files_) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(log_.Has("error getting email"));
}

TEST_F(EmailDelete, ListGoesWhole) {
    Emails list{Saved("a"), Saved("b"), Saved("a")};
    SV_ASSERT_OK(list.Delete());
    EXPECT_EQ(MessageRows(), 0);
    for (const auto& f : files_) EXPECT_FALSE(fs::exists(f)) << f;
    // Usage is returned to each message's own account: a drops from 200 and b from 100, and both
    // account rows stay at 0.
    EXPECT_EQ(Rows("SELECT account_name, used_bytes_out FROM al ORDER BY account_name"), (Strings{"a|0", "b|0"}));
}

TEST_F(EmailDelete, FileThatCannotBeRemovedIsReportedAfterTheCommit) {
    sv::testing::FakeCollector collector;
    sentry::ClientOptions o;
    o.dsn = collector.Dsn();
    auto client = sentry::Client::New(std::move(o));
    SV_ASSERT_OK(client);
    sentry::CurrentHub()->BindClient(*client);

    Email e = Saved();
    fs::remove(files_.at(0));
    // The directory must not be empty, since removing an empty one would succeed and nothing would
    // be reported.
    fs::create_directories(files_.at(0) + "/inside");  // a non-empty directory in the file's place
    auto st = e.Delete();
    const bool flushed = sentry::CurrentHub()->Flush(std::chrono::seconds(10));
    // The hub is shared, so the client is flushed and unbound before any fatal check; an early
    // return would otherwise leave it bound after the collector is destroyed.
    sentry::CurrentHub()->BindClient(nullptr);

    // The commit has already happened when the file is removed, so a leftover file is logged and
    // reported but does not make the delete fail.
    SV_ASSERT_OK(st);
    EXPECT_EQ(MessageRows(), 0);
    const auto lines = log_.WithMessage("failed to remove email file");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"emailID\": \"" + e.ID + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("remove " + files_.at(0) + ": directory not empty"), std::string::npos) << lines[0];
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(collector.Requests().size(), 1u);
}

TEST_F(EmailDelete, RecordOfAnotherAccountDeletesNothing) {
    Email e = Saved("owner");
    Email other = e;
    // The owner is looked up by identifier and account name together, so a wrong name matches no
    // ea row and the delete stops before touching rows or the file.
    other.AccountName = "intruder";
    auto st = other.Delete();
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 tests for a prefix; the text after it is left open.
    EXPECT_EQ(st.error().Text().rfind("failed to get account: db failed to get account by emailID: ", 0), 0u)
        << st.error().Text();
    EXPECT_TRUE(base::Is(st.error(), base::ErrNoRows()));
    EXPECT_EQ(MessageRows(), 4);
    EXPECT_TRUE(fs::exists(files_.at(0)));

    // Without an account name the owner is whoever the ea row names.
    Email anyone;
    anyone.ID = e.ID;
    SV_ASSERT_OK(anyone.Delete());
    EXPECT_EQ(Rows("SELECT used_bytes_out FROM al"), Strings{"0"});
}

TEST_F(EmailDelete, CounterStopsAtZeroAndStateIsKept) {
    Email active = Saved("u1", "out", 100);
    // Puts the counter below the message's size: 30 - 100 would be -70, and the delete must store
    // 0 instead.
    Exec("UPDATE al SET used_bytes_out = 30");
    SV_ASSERT_OK(active.Delete());
    EXPECT_EQ(Rows("SELECT used_bytes_out FROM al"), Strings{"0"});
    EXPECT_EQ(Rows("SELECT state FROM ast"), Strings{"active"});

    Email blocked = Saved("u1", "out", 10);
    // Freeing space must not lift a block: the counter falls from 10 to 0 while the state stays
    // blocked.
    Exec("UPDATE ast SET state = 'blocked'");
    SV_ASSERT_OK(blocked.Delete());
    EXPECT_EQ(Rows("SELECT used_bytes_out, state FROM al JOIN ast USING (account_name)"), Strings{"0|blocked"});
}

TEST_F(EmailDelete, HeadAlreadyGoneMovesNoBytes) {
    Email e = Saved("u1", "out", 100);
    // The size and direction are read from the eh row. Without it the delete cannot know what to
    // subtract, so it logs that, leaves the counter at 100 and still removes the other rows.
    Exec("DELETE FROM eh WHERE email_id = ?", {e.ID});
    SV_ASSERT_OK(e.Delete());
    EXPECT_EQ(Rows("SELECT used_bytes_out FROM al"), Strings{"100"});
    EXPECT_EQ(MessageRows(), 0);
    EXPECT_TRUE(log_.Has("failed to get email size and direction"));
}

TEST_F(EmailDelete, EmptyIDAndEmptyList) {
    auto st = Email{}.Delete();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to prepare object : email ID is empty");

    db::Close();
    // An empty list succeeds even with the database closed, so it must return before opening a
    // transaction.
    SV_EXPECT_OK(Emails{}.Delete());
    Email e;
    // A non-empty identifier passes the check made above, which lets the call get as far as the
    // closed database.
    e.ID = "x";
    st = e.Delete();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to init transaction: sql: database is closed");
}

}  // namespace
}  // namespace sv::models
