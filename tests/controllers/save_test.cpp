// Storing held messages from Ostrel streams: files, index rows, the spool, and the spam count.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "base/os_error.h"
#include "controllers_testing.h"
#include "db/db.h"
#include "models/am/transform.h"
#include "protocol/stream.h"
#include "testing/status.h"

namespace sv::controllers::testing {
namespace {

using models::testing::Count;
using models::testing::Rows;

// Every commit on every connection opened from now on fails while this is set.
std::atomic<bool> gFailCommits{false};
// Called at every commit while set: what a crash at that moment would leave.
std::function<void()> gAtCommit;
// SQLite turns a commit into a rollback when this hook returns a nonzero value. gAtCommit runs
// first, so it sees the files as they lie before the rows are durable, on the thread that commits.
int failingCommitHook(void*) {
    if (gAtCommit) gAtCommit();
    return gFailCommits.load() ? 1 : 0;
}

// The directory open on fd.
std::string dirOf(int fd) {
    // Linux shows an open descriptor as a symlink under /proc/self/fd. The overload with an error
    // code gives an empty string on failure instead of throwing out of a link callback.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// ControllerDeps::link as the service does it.
int realLink(int fd, const std::string& from, int dirFd, const std::string& name) {
    // A file that has a name is linked by its path, and fd goes unused. The target is resolved
    // against dirFd, so the new name lands in the directory the caller holds open.
    if (!from.empty()) return ::linkat(AT_FDCWD, from.c_str(), dirFd, name.c_str(), 0);
    // A file without a name has no path to pass, so it is linked through its /proc entry.
    // AT_SYMLINK_FOLLOW makes linkat act on the open file behind that entry and not on the symlink
    // itself.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
}

// A file system without files without a name: saves stream into named spool files.
int noTmpFile(int) {
    // The caller learns the reason from errno, so it is set as a real open would set it before the
    // -1 comes back.
    errno = EOPNOTSUPP;
    return -1;
}
// SQLite calls this for a connection as it opens, and the hook belongs to that connection alone.
// Returning SQLITE_OK lets the open go on.
int installCommitHook(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_commit_hook(db, failingCommitHook, nullptr);
    return SQLITE_OK;
}
// Registration happens during static initialisation, before main starts a test, so connections
// that tests open later carry the hook. The cast is needed because sqlite3_auto_extension takes a
// pointer to a function without parameters. The constant exists for this side effect, hence
// maybe_unused.
[[maybe_unused]] const int kHookInstalled = sqlite3_auto_extension(reinterpret_cast<void (*)()>(installCommitHook));

// Fixture for the tests that send whole streams through Save. It adds one check, shared by the
// refusal tests, that looks at the tables and at both directories.
class SaveTest : public ControllerTest {
protected:
    // Nothing of a refused stream may remain: no rows, no message file, no spool file.
    void ExpectNothingStored() {
        // The counts are absolute, so this check fits tests in which no earlier save succeeded.
        // The al table is in the list because a refused message must not be charged to the account
        // either.
        for (const char* t : {"eh", "er", "es", "ea", "at", "script_info", "al"}) EXPECT_EQ(Count(t), 0) << t;
        EXPECT_TRUE(MessageFiles(Root()).empty());
        EXPECT_TRUE(FilesUnder(Spool()).empty());
    }
};

// The baseline for the other tests: one accepted stream must show up consistently as a file, as
// rows and as account usage.
TEST_F(SaveTest, StoresS1AsFileAndRows) {
    SV_ASSERT_OK(SaveStream(S1()));
    const std::string id = OnlyID();
    // A textual UUID is 32 hex digits and 4 hyphens, 36 characters. The check stops the test
    // before the id is cut up for the path.
    ASSERT_EQ(id.size(), 36u);

    // The first two pairs of characters of the id name two directory levels: an id starting with
    // 0badc0de lies under 0b/ad/, in a file named by the full id.
    const std::string path = Root() + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
    EXPECT_EQ(sv::testing::ReadFile(path), kS1Message);
    EXPECT_EQ(FileMode(path), 0600);
    EXPECT_EQ(MessageFiles(Root()).size(), 1u);
    EXPECT_TRUE(FilesUnder(Spool()).empty());

    EXPECT_EQ(Rows("SELECT size_bytes, reasons, direction, subject FROM eh"), std::vector<std::string>{"18|a,,b|1|"});
    EXPECT_EQ(Rows("SELECT recipient FROM er ORDER BY rowid"), (std::vector<std::string>{"b@y.test", "c@y.test"}));
    EXPECT_EQ(Rows("SELECT sender FROM es"), std::vector<std::string>{"a@x.test"});
    EXPECT_EQ(Rows("SELECT account_name FROM ea"), std::vector<std::string>{"alice"});
    // The 18 bytes of size_bytes come back here as outgoing usage, matching direction 1 in eh; the
    // incoming side stays at 0.
    EXPECT_EQ(Rows("SELECT account_name, used_bytes_out, used_bytes_in FROM al"),
              std::vector<std::string>{"alice|18|0"});

    EXPECT_TRUE(log_.Has("data has been saved"));
    EXPECT_TRUE(log_.Has("no SenderObjectType container provided or parsing failed"));
    // Without a usable sender object the save still succeeds. It logs the fact and does not ask
    // for a spam count.
    EXPECT_TRUE(spamRequests_.empty());
}

TEST_F(SaveTest, VersionOneIsStoredLikeTwoAndTheLastSubjectWins) {
    Containers c = S1Containers();
    c.insert(c.begin(), {0x74, "first"});
    // The second subject goes in two places after the first, with another container between them,
    // so the later one in stream order has to win even when the two are not adjacent.
    c.insert(c.begin() + 2, {0x74, "second"});
    // Inserting at one position again pushes the earlier insert back, so the stream carries 0x68,
    // 0x69, 0x49 and 0x48 in that order, the reverse of these lines. The query below checks that
    // each value reached its own column.
    c.insert(c.begin() + 3, {0x48, "mx.x.test"});
    c.insert(c.begin() + 3, {0x49, "192.0.2.1"});
    c.insert(c.begin() + 3, {0x69, "alice@x.test"});
    c.insert(c.begin() + 3, {0x68, "helo.x.test"});
    SV_ASSERT_OK(SaveStream(StreamOf(1, c)));
    EXPECT_EQ(Rows("SELECT size_bytes, reasons, direction, subject, smtp_auth, smtp_helo, remote_client_hostname, "
                   "remote_client_ip FROM eh"),
              std::vector<std::string>{"18|a,,b|1|second|alice@x.test|helo.x.test|mx.x.test|192.0.2.1"});
    EXPECT_EQ(sv::testing::ReadFile(MessageFiles(Root()).at(0)), kS1Message);
}

// With no recipient and no reason in the stream, the rows hold the text "not provided" instead of
// being left out. The direction "in" is stored as 2, and the one-byte body gives size 1.
TEST_F(SaveTest, MissingRecipientsAndReasonsAreNotProvided) {
    SV_ASSERT_OK(SaveStream(StreamOf(2, {{0x44, "in"}, {0x55, "bob"}, {0x65, "x"}})));
    EXPECT_EQ(Rows("SELECT reasons, direction, size_bytes FROM eh"), std::vector<std::string>{"not provided|2|1"});
    EXPECT_EQ(Rows("SELECT recipient FROM er"), std::vector<std::string>{"not provided"});
}

// An empty recipient container counts as a recipient that was given, so the "not provided"
// placeholder must not appear. Ordering by rowid checks that rows follow the stream's order.
TEST_F(SaveTest, AnEmptyRecipientIsStoredAsAnEmptyText) {
    SV_ASSERT_OK(SaveStream(StreamOf(2, {{0x44, "out"}, {0x55, "bob"}, {0x72, ""}, {0x72, "r@x.test"}, {0x65, "x"}})));
    EXPECT_EQ(Rows("SELECT recipient FROM er ORDER BY rowid"), (std::vector<std::string>{"", "r@x.test"}));
}

// The two containers hold 5 and 2 bytes. The file gets both, 7 bytes in all, while size_bytes
// keeps the length of the last one, 2. Code that reads the column must not take it for the file's
// length in such a stream.
TEST_F(SaveTest, ASecondMessageContainerIsAppendedAndTheLastLengthCounts) {
    SV_ASSERT_OK(SaveStream(StreamOf(2, {{0x44, "out"}, {0x55, "bob"}, {0x65, "first"}, {0x65, "xy"}})));
    EXPECT_EQ(Rows("SELECT size_bytes FROM eh"), std::vector<std::string>{"2"});
    EXPECT_EQ(sv::testing::ReadFile(MessageFiles(Root()).at(0)), "firstxy");
}

// Streams are refused at different stages, from the version check to the database transaction, and
// the same empty state must follow from each of them.
TEST_F(SaveTest, RefusedStreamsLeaveNothing) {
    struct Case {
        std::string name;
        std::string stream;
        std::string errorPart;
    };
    // The error text tells the stage. A missing direction is noticed by the count of required
    // containers, 1 out of 2. A missing account is not part of that count, so it surfaces later,
    // in the transaction, as do an empty message and an unknown direction.
    const std::vector<Case> cases = {
        {"version 3", StreamOf(3, S1Containers()), "unsupported protocol version: 0x3"},
        {"no direction", StreamOf(2, {{0x55, "alice"}, {0x65, "x"}}), "read 1 out of 2 required containers"},
        {"no account", StreamOf(2, {{0x44, "out"}, {0x65, "x"}}), "save email transaction failed: "},
        {"empty message", StreamOf(2, {{0x44, "out"}, {0x55, "alice"}, {0x65, ""}}), "save email transaction failed: "},
        {"direction other", StreamOf(2, {{0x44, "sideways"}, {0x55, "alice"}, {0x65, "x"}}),
         "save email transaction failed: "},
        {"empty input", "", "EOF"},
    };
    // The store is checked after each case and not once at the end, so a leftover is reported
    // under the name of the stream that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = SaveStream(c.stream);
        ASSERT_FALSE(st.has_value());
        EXPECT_NE(st.error().Text().find(c.errorPart), std::string::npos) << st.error().Text();
        ExpectNothingStored();
    }
}

// A reader that serves a head and then fails as the API's body reader does when its client goes away.
class CutReader final : public base::Reader {
public:
    CutReader(std::string head, base::Error err) : head_(std::move(head)), err_(std::move(err)) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
        // The failure comes on the call after the last byte of head_ was served, so the saver has
        // taken the whole head before it sees the error. Further calls fail the same way; no plain
        // end is reported.
        if (head_.Remaining() > 0) return head_.Read(buf, n);
        return base::Fail(err_);
    }

private:
    base::StringReader head_;
    base::Error err_;
};

TEST_F(SaveTest, ABodyThatBreaksOffKeepsTheReadersErrorAsCause) {
    // Nine bytes of the encoded container are fewer than its ten payload bytes alone, so the
    // message is incomplete however long the header is. The error expected below comes from
    // copying the message, which means the header was read and the break falls in the payload.
    const std::string head = StreamOf(2, {{0x44, "out"}, {0x55, "alice"}}) + Container(0x65, "0123456789").substr(0, 9);

    // The body reader's own unexpected end stays recognisable.
    CutReader cut(head, base::ErrUnexpectedEOF());
    auto st = ctrl_->Save(cut);
    ASSERT_FALSE(st.has_value());
    // The text gains a prefix on its way up, so callers have to recognise the cause with base::Is
    // and not by comparing texts.
    EXPECT_TRUE(base::Is(st.error(), base::ErrUnexpectedEOF())) << st.error().Text();
    EXPECT_EQ(st.error().Text(), "failed to write email message from stream to dst: unexpected EOF");
    ExpectNothingStored();

    // A cancelled request must stay distinguishable from a lost connection, so the same head is
    // sent again with another error as the cause.
    CutReader canceled(head, base::ErrCanceled());
    st = ctrl_->Save(canceled);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().Text();
    ExpectNothingStored();

    // A plain end inside the message is a short copy.
    st = SaveStream(head);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to write email message from stream to dst: EOF");
    ExpectNothingStored();
}

// Of the four attachment containers one leads to a row. "{}" and the one with a blank type, no
// name and size 0 decode but hold nothing, so they are dropped without a warning; "x" does not
// decode and is logged.
TEST_F(SaveTest, AttachmentsThatDoNotDecodeOrAreEmptyAreSkipped) {
    Containers c = S1Containers();
    c.insert(c.begin(), {0x66, "{}"});
    c.insert(c.begin(), {0x66, "x"});
    c.insert(c.begin(), {0x66, R"({"content_type":"text/plain","file_name":"a.txt","size":12})"});
    // The content type here is two spaces, so a value made of blanks alone counts as empty.
    c.insert(c.begin(), {0x66, R"({"content_type":"  ","file_name":"","size":0})"});
    SV_ASSERT_OK(SaveStream(StreamOf(2, c)));
    EXPECT_EQ(Rows("SELECT name, content_type, size FROM at"), std::vector<std::string>{"a.txt|text/plain|12"});
    const auto warnings = log_.WithMessage("error unmarshalling attachment payload");
    // Exactly one warning separates the two ways of being skipped: a payload that does not decode
    // is reported, an empty attachment is not.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("\"payload\": \"x\""), std::string::npos) << warnings[0];
}

TEST_F(SaveTest, AScriptHeaderKeepsTheFieldsThatDecoded) {
    Containers c = S1Containers();
    // The domain is a number where a text is expected. It is stored empty, while raw before it and
    // path after it are kept, so one bad field neither discards the row nor stops the decoding of
    // later fields.
    c.insert(c.begin(), {0x70, R"({"raw":"X-PHP-Script: a.php","domain":7,"path":"/home/a.php"})"});
    SV_ASSERT_OK(SaveStream(StreamOf(2, c)));
    EXPECT_EQ(Rows("SELECT script_header, script_domain, script_path FROM script_info"),
              std::vector<std::string>{"X-PHP-Script: a.php||/home/a.php"});
    EXPECT_TRUE(log_.Has("error unmarshalling script header"));
}

// The sender object affects the spam count and not the storing: a bad one costs a log line, and
// the message is kept.
TEST_F(SaveTest, SenderObjectDecidesTheSpamCount) {
    struct Case {
        std::string value;
        std::string warning;  // empty: the count is asked for
    };
    // "null" and an empty accounts list are valid JSON that name no account, so they get another
    // warning than "x", which does not decode at all. The last value names an account and leads to
    // a request.
    const std::vector<Case> cases = {
        {"null", "malformed request, no AccountName provided"},
        {R"({"accounts":[]})", "malformed request, no AccountName provided"},
        {"x", "error sender object type"},
        {R"({"accounts":[{"name":"alice","sender_info":[{"mail_from":"a@x.test","domain_name":"x.test"}]}],)"
         R"("rcpt_count":2})",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The fixture collects requests across saves, so the list is emptied for the size checks
        // below to speak of this case alone.
        spamRequests_.clear();
        Containers cs = S1Containers();
        cs.insert(cs.begin(), {0x75, c.value});
        SV_ASSERT_OK(SaveStream(StreamOf(2, cs)));
        if (c.warning.empty()) {
            ASSERT_EQ(spamRequests_.size(), 1u);
            ASSERT_EQ(spamRequests_[0].Accounts.size(), 1u);
            EXPECT_EQ(spamRequests_[0].Accounts[0].Name, "alice");
            EXPECT_EQ(spamRequests_[0].RcptCount, 2);
        } else {
            EXPECT_TRUE(spamRequests_.empty());
            EXPECT_TRUE(log_.Has(c.warning));
        }
    }
    // One row for each of the four values, the three with warnings included.
    EXPECT_EQ(Count("eh"), 4);
}

// The count is replaced by one that fails, which needs a controller of its own. Save must still
// report success and keep the row, and the cause must reach the log.
TEST_F(SaveTest, AFailedSpamCountStillStores) {
    ControllerDeps d = Deps();
    d.incrSpam = [](const base::Context&, const activitymonitor::zavozedi::models::ZavozediReq&) {
        return base::Status(base::Fail(base::Error("boom")));
    };
    auto c = NewDefaultEmailControllerWith(Root(), false, d);
    SV_ASSERT_OK(c);
    Containers cs = S1Containers();
    cs.insert(cs.begin(), {0x75, R"({"accounts":[{"name":"alice"}]})"});
    base::StringReader r(StreamOf(2, cs));
    SV_ASSERT_OK((*c)->Save(r));
    EXPECT_EQ(Count("eh"), 1);
    const auto lines = log_.WithMessage("failed to increment spam");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST_F(SaveTest, ACommitThatFailsAfterTheMoveLeavesNoFile) {
    // The flag is raised just around the save, so the fixture's own setup has committed normally.
    // At the commit the file already stands in the tree, so undoing the rows is not enough: the
    // save has to remove the file and its spool entry too.
    gFailCommits = true;
    auto st = SaveStream(S1());
    // Lowered before the first assertion, because an assertion that leaves the test early would
    // otherwise make the commits of later tests fail.
    gFailCommits = false;
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind("save email transaction failed: ", 0), 0u) << st.error().Text();
    ExpectNothingStored();
}

TEST_F(SaveTest, TheStoredFileKeepsNoSpoolLink) {
    SV_ASSERT_OK(SaveStream(S1()));
    struct stat st {};
    ASSERT_EQ(::stat(MessageFiles(Root()).at(0).c_str(), &st), 0);
    // A count of 1 proves that the file has no second name left. The listing of the spool below
    // could not show a link that lies elsewhere.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(FilesUnder(Spool()).empty());
}

// A controller that hands its stored files to a writeback starter whose start records the file's inode.
class WritebackSaveTest : public SaveTest {
protected:
    // Members of this class are destroyed before the base part. Without the reset, a start still
    // running could lock startMu_ or write to startedInodes_ after they are gone.
    ~WritebackSaveTest() override { ctrl_.reset(); }  // the starter's thread goes before the members it records in
    ControllerDeps Deps() override {
        ControllerDeps d = SaveTest::Deps();
        // The batch limit of 1 byte is below the 18 bytes of one message, and the test waits for a
        // start after a single successful store.
        d.writeback = std::make_shared<base::WritebackStarter>(
            base::Context::Background(), base::WritebackLimits{.capacity = 16, .batchBytes = 1}, [this](int fd) {
                struct stat st {};
                std::lock_guard lock(startMu_);
                // fstat works on an open descriptor, so a file handed over after it was closed
                // would be recorded as 0 and fail the comparison with the stored file's inode.
                startedInodes_.push_back(::fstat(fd, &st) == 0 ? st.st_ino : 0);
                startCv_.notify_all();
            });
        return d;
    }
    // Blocks without a time limit until n starts are recorded, so it must be called after a save
    // that leads to them. The result is a copy made under the lock, which the starter's thread
    // cannot change afterwards.
    std::vector<ino_t> WaitForStarts(size_t n) {
        std::unique_lock lock(startMu_);
        startCv_.wait(lock, [&] { return startedInodes_.size() >= n; });
        return startedInodes_;
    }
    // Guards startedInodes_, which the starter's callback fills while the test thread waits on
    // startCv_.
    std::mutex startMu_;
    std::condition_variable startCv_;
    std::vector<ino_t> startedInodes_;
};

// Only a committed store hands its file over, still open; the failed ones before it would have been started first.
TEST_F(WritebackSaveTest, OnlyTheFileOfACommittedStoreIsHandedOver) {
    // Two kinds of failure come first: one at the commit, with the file already placed, and one
    // inside the transaction, for want of an account. Neither file may appear in the list checked
    // at the end.
    gFailCommits = true;
    EXPECT_FALSE(SaveStream(S1()).has_value());
    gFailCommits = false;
    EXPECT_FALSE(SaveStream(StreamOf(2, {{0x44, "out"}, {0x65, "x"}})).has_value());
    SV_ASSERT_OK(SaveStream(S1()));
    struct stat stored {};
    // The inode ties the handed-over descriptor to the file in the tree without comparing paths,
    // which a file created without a name does not have at first.
    ASSERT_EQ(::stat(MessageFiles(Root()).at(0).c_str(), &stored), 0);
    EXPECT_EQ(WaitForStarts(1), std::vector<ino_t>{stored.st_ino});
    ctrl_.reset();  // the starter goes with the controller: joined, nothing more was started
    std::lock_guard lock(startMu_);
    EXPECT_EQ(startedInodes_, std::vector<ino_t>{stored.st_ino});
    EXPECT_TRUE(FilesUnder(Spool()).empty());
}

// A controller whose hard link of the saved file fails with err; the link's two paths are kept. With named set, the
// root's file system has no files without a name, so saves stream into the spool.
class LinkFailsSaveTest : public SaveTest {
protected:
    // The link callback captures this, so the returned controller must not outlive the fixture.
    // Each call makes a new controller on the same root and database.
    base::Result<std::shared_ptr<DefaultEmailController>> ControllerWhereLinkFails(int err, bool named) {
        ControllerDeps d = Deps();
        if (named) d.openTmpFile = noTmpFile;
        d.link = [this, err](int fd, const std::string& from, int dirFd, const std::string& name) {
            // For a file without a name the kept source is its /proc path, the one realLink would
            // use, because the error text is expected to show it.
            linkFrom_ = from.empty() ? "/proc/self/fd/" + std::to_string(fd) : from;
            linkTo_ = dirOf(dirFd) + "/" + name;
            // Set last, since building the strings and reading the directory's symlink may change
            // errno themselves. The save reads it to choose between a rename and a failure.
            errno = err;
            return -1;
        };
        return NewDefaultEmailControllerWith(Root(), false, d);
    }
    std::string linkFrom_, linkTo_;
};

// A file system without hard links (and so without files without a name): the spool file is renamed into place and
// the message is stored whole.
TEST_F(LinkFailsSaveTest, NoHardLinksFallsBackToARename) {
    // These three errors are taken as "no hard links here" for a named spool file. Other values
    // end the save, as the next test shows.
    for (int err : {EPERM, EOPNOTSUPP, EMLINK}) {
        SCOPED_TRACE(base::ErrnoText(err));
        // Emptied so that the check of the source's directory below cannot pass on the path left
        // by the previous round.
        linkFrom_.clear();
        auto c = ControllerWhereLinkFails(err, /*named=*/true);
        SV_ASSERT_OK(c);
        base::StringReader r(S1());
        auto st = (*c)->Save(r);
        SV_EXPECT_OK(st);
        if (!st) continue;

        // Save returns no id, so it is taken from the last part of the link's target, which is the
        // name the message was to get.
        const std::string id = std::filesystem::path(linkTo_).filename().string();
        EXPECT_EQ(std::filesystem::path(linkFrom_).parent_path(), Spool());
        EXPECT_EQ(Rows("SELECT email_id FROM eh WHERE email_id = '" + id + "'"), std::vector<std::string>{id});
        EXPECT_EQ(sv::testing::ReadFile(linkTo_), kS1Message);
        EXPECT_EQ(FileMode(linkTo_), 0600);
        EXPECT_TRUE(FilesUnder(Spool()).empty());
        // Reading back through the controller shows that the renamed file stands where lookups
        // expect it, both as raw text and as a parsed message.
        auto raw = (*c)->GetRawMessage(id);
        EXPECT_EQ(raw.value_or(""), kS1Message);
        auto msg = (*c)->GetMessage(id, false);
        EXPECT_EQ(msg ? msg->Body : "", "body\n");
    }
    // One row and one file for each of the three errors: nothing was doubled by trying the link
    // first and the rename after it.
    EXPECT_EQ(Count("eh"), 3);
    EXPECT_EQ(MessageFiles(Root()).size(), 3u);
}

// Any other failure of the link fails the save with the link's own text, and nothing is kept; a file without a name
// has no rename to fall back on.
TEST_F(LinkFailsSaveTest, OtherLinkFailuresFailTheSave) {
    struct Case {
        int err;
        bool named;
    };
    // EPERM and EOPNOTSUPP appear with an unnamed file here, though the test above recovers from
    // them with a named one. EXDEV fails in both forms.
    const Case cases[] = {{EIO, true},  {ENOSPC, true}, {EXDEV, true},  {EACCES, true},
                          {EIO, false}, {EPERM, false}, {EXDEV, false}, {EOPNOTSUPP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(base::ErrnoText(c.err) + (c.named ? " named" : " unnamed"));
        auto ctrl = ControllerWhereLinkFails(c.err, c.named);
        SV_ASSERT_OK(ctrl);
        base::StringReader r(S1());
        auto st = (*ctrl)->Save(r);
        // A plain expectation followed by continue lets the remaining pairs run; reading the error
        // of a successful result further down would not be possible.
        EXPECT_FALSE(st.has_value());
        if (st) continue;
        const std::string dir = std::filesystem::path(linkTo_).parent_path().string();
        // The text names the target directory, then both paths of the link, then the system's
        // wording for the error. For an unnamed file the source reads /proc/self/fd/ and a number.
        const std::string want = "failed to move file to " + dir + " directory: link " + linkFrom_ + " " + linkTo_ +
                                 ": " + base::ErrnoText(c.err);
        EXPECT_NE(st.error().Text().find(want), std::string::npos) << st.error().Text();
        ExpectNothingStored();
    }
}

// Whatever way the file reaches the tree, a crash before the commit leaves a mark in the spool that names it: at the
// commit every message file without rows has its entry there (the rename of a file system without hard links
// included, which once took its only spool entry away), and once the save is done nothing is left.
TEST_F(SaveTest, AtTheCommitEveryPlacedFileIsMarkedInTheSpool) {
    struct Case {
        std::string name;
        bool named;
        int linkErr;
    };
    const Case cases[] = {{"a file without a name", false, 0},
                          {"a named spool file linked", true, 0},
                          {"a named spool file renamed (no hard links)", true, EPERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerDeps d = Deps();
        if (c.named) d.openTmpFile = noTmpFile;
        d.link = [&c](int fd, const std::string& from, int dirFd, const std::string& name) {
            // An error of 0 means the real link is made. The third case fails with EPERM, which
            // sends the named spool file down the rename path.
            if (c.linkErr != 0) {
                errno = c.linkErr;
                return -1;
            }
            return realLink(fd, from, dirFd, name);
        };
        auto ctrl = NewDefaultEmailControllerWith(Root(), false, d);
        SV_ASSERT_OK(ctrl);
        // Files of earlier rounds are committed and have lost their marks, so they are listed
        // before the save and passed over in the hook.
        const auto stored = MessageFiles(Root());
        size_t seen = 0;
        std::vector<std::string> unmarked;
        // Files only: the committing connection is the pool's one.
        gAtCommit = [&] {
            for (const auto& f : MessageFiles(Root())) {
                if (std::find(stored.begin(), stored.end(), f) != stored.end()) continue;
                ++seen;
                const std::string id = std::filesystem::path(f).filename().string();
                // The mark is a regular file in the spool whose name equals the message id. The
                // start-up cleanup can go from such a name to the file in the tree.
                if (!std::filesystem::is_regular_file(Spool() + "/" + id)) unmarked.push_back(f);
            }
        };
        base::StringReader r(S1());
        auto st = (*ctrl)->Save(r);
        // The callback refers to locals of this round, so it is cleared as soon as the save
        // returns; a later commit would otherwise use variables that no longer exist.
        gAtCommit = nullptr;
        SV_EXPECT_OK(st);
        // Without this check the test would also pass if the hook never met a new file, since the
        // list of unmarked files would then be empty as well.
        EXPECT_GE(seen, 1u) << "no commit saw the placed file";
        // The message part is evaluated when the check has failed, which is when the list has a
        // first element.
        EXPECT_TRUE(unmarked.empty()) << unmarked.front();
        EXPECT_EQ(MessageFiles(Root()).size(), stored.size() + 1);
        EXPECT_TRUE(FilesUnder(Spool()).empty());
    }
}

// A link planted in the tree (at every first-level name a save may use) is not followed: the save fails and nothing
// lands where it points.
TEST_F(SaveTest, ALinkInTheTreeIsNotFollowed) {
    const std::string elsewhere = dir_.file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    const char* hex = "0123456789abcdef";
    // The id is not known beforehand, so a link is planted for each possible first pair of hex
    // digits. For i = 171 the two indexes are 10 and 11, which gives "ab".
    for (int i = 0; i < 256; ++i) {
        const std::string name = {hex[i / 16], hex[i % 16]};
        std::filesystem::create_directory_symlink(elsewhere, Root() + "/" + name);
    }
    auto st = SaveStream(S1());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("failed to creat dir tree for path " + Root() + "/"), std::string::npos)
        << st.error().Text();
    // The links do point to a directory, so this wording shows that the link itself was judged and
    // not its target.
    EXPECT_NE(st.error().Text().find(": not a directory"), std::string::npos) << st.error().Text();
    EXPECT_TRUE(FilesUnder(elsewhere).empty());
    // Unlike a search for files, this also notices a bare directory that was created behind the
    // link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(Count("eh"), 0);
    EXPECT_TRUE(FilesUnder(Spool()).empty());
}

// A root on another file system than its spool works through files without a name; where the root's file system has
// none, the controller refuses it at once, naming both paths and their file systems.
TEST_F(SaveTest, ARootOnAnotherFileSystemWithoutUnnamedFilesIsRefused) {
    struct stat shm {};
    struct stat here {};
    // The test needs two file systems, which it tells apart by device number. Where /dev/shm is
    // missing or lies on the same device as the root, it is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(Root().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/dev/shm/sv-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string disk = tmpl;
    const std::string root = dir_.file("other") + "/quarantine";
    std::filesystem::create_directories(dir_.file("other"));
    // The root is a link to the directory in /dev/shm, while its parent is an ordinary directory
    // in the test's own area. The spool is made beside the link, so spool and message files end up
    // on different file systems.
    std::filesystem::create_directory_symlink(disk, root);

    auto works = NewDefaultEmailControllerWith(root, false, Deps());
    SV_EXPECT_OK(works);
    if (works) {
        base::StringReader r(S1());
        SV_EXPECT_OK((*works)->Save(r));
        // The message is looked for in the directory on /dev/shm itself, which shows that it
        // reached the other file system through the link.
        EXPECT_EQ(MessageFiles(disk).size(), 1u);
    }

    ControllerDeps d = Deps();
    // Now saves would have to start as named files in the spool, and neither a hard link nor a
    // rename can cross file systems. The refusal comes from the constructor, before a message
    // could be accepted.
    d.openTmpFile = noTmpFile;
    auto refused = NewDefaultEmailControllerWith(root, false, d);
    ASSERT_FALSE(refused.has_value());
    const std::string spool = dir_.file("other") + "/spool";
    EXPECT_EQ(refused.error().Text().rfind("storage root " + root + " (file system ", 0), 0u) << refused.error().Text();
    EXPECT_NE(refused.error().Text().find(") and its spool " + spool + " (file system "), std::string::npos)
        << refused.error().Text();
    EXPECT_NE(refused.error().Text().find("mount the disk at the root's parent directory"), std::string::npos);
    // This directory lies outside the test's temporary directory, so it is removed by hand.
    std::filesystem::remove_all(disk);
}

// A link that stalls (a directory block the disk is slow to give) holds up its own store alone: a store that comes
// meanwhile commits without waiting for it, and the stalled one is stored once its link returns.
TEST_F(SaveTest, AStalledLinkHoldsUpItsOwnStoreAlone) {
    using namespace std::chrono_literals;
    // mu guards entered and released, which carry the handshake: the stalled link reports that it
    // is inside, the test reports that it may go on.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::atomic<int> calls{0};
    ControllerDeps d = Deps();
    d.link = [&](int fd, const std::string& from, int dirFd, const std::string& name) {
        // The counter is atomic because two saves call this from different threads. The first call
        // stalls, and the second goes straight to the real link.
        if (calls.fetch_add(1) == 0) {
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            // The wait ends after 10 seconds even without a release, so a controller that lets
            // stores wait for each other fails the test instead of hanging it.
            cv.wait_for(lock, 10s, [&] { return released; });
        }
        return realLink(fd, from, dirFd, name);
    };
    auto c = NewDefaultEmailControllerWith(Root(), false, d);
    SV_ASSERT_OK(c);
    auto save = [&] {
        base::StringReader r(S1());
        return (*c)->Save(r);
    };
    auto stalled = std::async(std::launch::async, save);
    bool stalledEntered = false;
    {
        // The second save starts after the first is known to be inside its link; otherwise the
        // second could draw the first number and stall itself.
        std::unique_lock lock(mu);
        stalledEntered = cv.wait_for(lock, 10s, [&] { return entered; });
    }
    auto other = std::async(std::launch::async, save);
    // Five seconds is shorter than the ten the stalled link may hold, so a store that depended on
    // it would not be ready in time. The result is kept and judged after the release.
    const bool otherDone = stalledEntered && other.wait_for(5s) == std::future_status::ready;
    {
        // The release comes before the first assertion. A future from std::async waits for its
        // thread when destroyed, so leaving the test earlier would sit out the stalled link.
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    ASSERT_TRUE(stalledEntered);
    EXPECT_TRUE(otherDone) << "a store waited for the link of another";
    SV_EXPECT_OK(other.get());
    SV_EXPECT_OK(stalled.get());
    EXPECT_EQ(Count("eh"), 2);
    EXPECT_EQ(MessageFiles(Root()).size(), 2u);
    EXPECT_TRUE(FilesUnder(Spool()).empty());
}

// A service killed between placing a message file and committing its rows: the next start removes the file.
TEST_F(SaveTest, AStartRemovesTheFileOfASaveKilledBeforeItsCommit) {
    SV_ASSERT_OK(SaveStream(S1()));
    // This id has committed rows, which lets the test also play a kill that came after the commit.
    const std::string committed = OnlyID();
    // A mark is a file of its own (a root on another file system than its spool), or, as an older build left it, a
    // second link of the message file.
    enum class Mark { kOwnFile, kLink, kNone };
    // Builds by hand what a killed save leaves: the file at its place in the tree if write is set,
    // and a spool entry of the chosen kind. It returns the path in the tree.
    auto place = [&](const std::string& id, bool write, Mark mark) {
        const std::string dir = Root() + "/" + id.substr(0, 2) + "/" + id.substr(2, 2);
        std::filesystem::create_directories(dir);
        const std::string pending = Spool() + "/" + id;
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the link below is made or the controller starts.
        if (write) std::ofstream(dir + "/" + id) << "half a save";
        if (mark == Mark::kLink) {
            EXPECT_EQ(::link((dir + "/" + id).c_str(), pending.c_str()), 0) << id;
        }
        // Braces are needed: with parentheses the statement would declare a stream variable named
        // pending and create no file.
        if (mark == Mark::kOwnFile) std::ofstream{pending};
        return dir + "/" + id;
    };
    const std::string died = place("0badc0de-0000-4000-8000-000000000001", true, Mark::kOwnFile);
    const std::string diedOld = place("0badc0de-0000-4000-8000-000000000002", true, Mark::kLink);
    // The file and rows of the finished save stay as they are, and just a mark is added. The start
    // must drop the mark and keep the message, because its rows exist.
    const std::string committedPath = place(committed, false, Mark::kOwnFile);  // killed after the commit
    // Without a mark a file without rows is not a save's: the start leaves it.
    const std::string unmarked = place("0badc0de-0000-4000-8000-000000000003", true, Mark::kNone);
    // A mark whose save never reached the tree.
    std::ofstream(Spool() + "/0badc0de-0000-4000-8000-000000000004");

    // The second argument asks for the spool to be emptied, which is where the marks are worked
    // through.
    auto c = NewDefaultEmailControllerWith(Root(), true, Deps());
    SV_ASSERT_OK(c);
    EXPECT_FALSE(std::filesystem::exists(died));
    EXPECT_FALSE(std::filesystem::exists(diedOld));
    EXPECT_EQ(sv::testing::ReadFile(committedPath), kS1Message);
    EXPECT_TRUE(std::filesystem::exists(unmarked));
    EXPECT_TRUE(FilesUnder(Spool()).empty());
    EXPECT_EQ(Count("eh"), 1);
    // Two files were removed: the ones with a mark and no rows. The mark of the committed message
    // and the mark without a file went without this log line.
    EXPECT_EQ(log_.WithMessage("removed the file of an unfinished save").size(), 2u);
}

// The last argument of Delete switches the account check off. The refused attempt has to leave row
// and file in place, so that the second one, under the same foreign name, has something to delete.
TEST_F(SaveTest, DeleteHonoursTheAccountUnlessRoot) {
    SV_ASSERT_OK(SaveStream(S1()));
    const std::string id = OnlyID();

    auto st = ctrl_->Delete(id, "mallory", false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind("delete transaction failed: ", 0), 0u) << st.error().Text();
    EXPECT_EQ(Count("eh"), 1);
    EXPECT_EQ(MessageFiles(Root()).size(), 1u);

    SV_ASSERT_OK(ctrl_->Delete(id, "mallory", true));
    EXPECT_EQ(Count("eh"), 0);
    EXPECT_EQ(Count("er"), 0);
    EXPECT_TRUE(MessageFiles(Root()).empty());
    // The 18 bytes are given back to the account that holds the message and not to the name passed
    // to Delete. The row in al stays, at 0.
    EXPECT_EQ(Rows("SELECT used_bytes_out FROM al WHERE account_name = 'alice'"), std::vector<std::string>{"0"});
}

TEST_F(SaveTest, OwnerDeletesItsOwnMessage) {
    SV_ASSERT_OK(SaveStream(S1()));
    // The account check is on here, and the matching name is what lets the deletion through.
    SV_ASSERT_OK(ctrl_->Delete(OnlyID(), "alice", false));
    EXPECT_EQ(Count("eh"), 0);
    EXPECT_TRUE(MessageFiles(Root()).empty());
}

// The real spam count: the ham row that the verdict wrote becomes a spam row once the message is held.
class SaveSpamCountTest : public SaveTest {
protected:
    ControllerDeps Deps() override {
        ControllerDeps d = SaveTest::Deps();
        d.incrSpam = nullptr;  // the activity monitor itself
        return d;
    }
};

TEST_F(SaveSpamCountTest, ASenderObjectTurnsHamIntoSpam) {
    // The same text serves twice, for the ham count and as the 0x75 container, so both steps
    // concern the same sender.
    const std::string request =
        R"({"accounts":[{"name":"alice","sender_info":[{"mail_from":"a@x.test","domain_name":"x.test"}]}],)"
        R"("rcpt_count":1})";
    activitymonitor::zavozedi::models::ZavozediReq req;
    SV_ASSERT_OK(base::json::Unmarshal(request, req));
    auto objects = models::am::TransformRateSoReq(&req);
    SV_ASSERT_OK(objects);
    // Ham is counted first, because the save is expected to move existing counts and not to create
    // them from nothing.
    for (auto& so : *objects) SV_ASSERT_OK(so->IncrementHamMessages(models::testing::Ctx()));

    auto sums = [] {
        // Starting at -1 keeps a failed query from looking like a count of 0. COALESCE is there
        // because SUM over no rows gives NULL.
        int64_t ham = -1, spam = -1;
        SV_EXPECT_OK(
            db::AMDB().Get(models::testing::Ctx(), "SELECT COALESCE(SUM(ham_count), 0) FROM so_stats", {}, ham));
        SV_EXPECT_OK(
            db::AMDB().Get(models::testing::Ctx(), "SELECT COALESCE(SUM(spam_count), 0) FROM so_stats", {}, spam));
        return std::pair{ham, spam};
    };
    const auto before = sums();
    // A ham count above 0 is needed for the comparison to mean something: with 0 before, an
    // unchanged table would pass the checks at the end.
    ASSERT_GT(before.first, 0);
    ASSERT_EQ(before.second, 0);

    Containers cs = S1Containers();
    cs.insert(cs.begin(), {0x75, request});
    SV_ASSERT_OK(SaveStream(StreamOf(2, cs)));
    const auto after = sums();
    EXPECT_EQ(after.first, 0);
    // The whole ham sum has moved to spam, so the total of both stays the same.
    EXPECT_EQ(after.second, before.first);
    EXPECT_FALSE(log_.Has("failed to increment spam"));
}

// ---- construction: the root, the spool and its emptying ----

class ControllerDirsTest : public ::testing::Test {
protected:
    // The root and its spool live in this directory, which starts empty for a test, so a test can
    // lay out entries before a controller sees them.
    sv::testing::TempDir dir_;
    ControllerDeps deps_{.exim = std::make_shared<RecordingExim>()};

    // Creates missing parent directories first, since ofstream does not. The content "x" lets a
    // test check later that a file was left untouched.
    void Touch(const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "x";
    }
};

TEST_F(ControllerDirsTest, TheFlagEmptiesTheSpool) {
    const std::string root = dir_.File("storage");
    // The spool is the directory named spool beside the root: for a root at storage it is its
    // sibling. The file name has the form of a save's leftover, emailctrl and digits, so emptying
    // may remove it.
    const std::string stale = dir_.File("spool/emailctrl1");
    Touch(stale);
    auto keep = NewDefaultEmailControllerWith(root, false, deps_);
    SV_ASSERT_OK(keep);
    EXPECT_TRUE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::is_directory(root));

    // With the flag set the entries go and the directory itself stays, ready for the next saves.
    auto wipe = NewDefaultEmailControllerWith(root, true, deps_);
    SV_ASSERT_OK(wipe);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("spool")));
}

TEST_F(ControllerDirsTest, ARootNamedSpoolIsRefusedAndNothingIsRemoved) {
    // A root whose last part is "spool" would be its own spool, since the spool is the root's
    // parent plus that name. Emptying it would delete held messages, so the refusal has to come
    // before the removal.
    for (const std::string& root : {dir_.File("spool"), dir_.File("a/../spool"), dir_.File("a/./spool")}) {
        SCOPED_TRACE(root);
        const std::string held = dir_.File("spool/ab/cd/held");
        Touch(held);
        auto c = NewDefaultEmailControllerWith(root, true, deps_);
        ASSERT_FALSE(c.has_value());
        EXPECT_NE(c.error().Text().find(root), std::string::npos) << c.error().Text();
        EXPECT_TRUE(std::filesystem::exists(held));
    }
}

// A spool that holds anything but the leftovers of the service's own saves (a shared /var/spool, say) refuses the
// start: nothing in it is removed and its mode stays.
TEST_F(ControllerDirsTest, ASpoolWithForeignEntriesIsRefusedAndKept) {
    struct Case {
        const char* name;
        std::function<void(const std::string& spool)> make;
        const char* named;
    };
    // A leftover is a regular file named emailctrl plus digits, or named by an id in lower case.
    // The cases break that rule one part at a time: the name, the digits, the letter case, and the
    // type of the entry for a directory and a link.
    const std::vector<Case> cases = {
        {"other programs' queues",
         [&](const std::string& sp) {
             // The files lie deep, but the error names the top-level entries, here cron and exim4.
             Touch(sp + "/cron/crontabs/root");
             Touch(sp + "/exim4/input/1qAbCd-000123-Xy-H");
         },
         "cron, exim4"},
        {"a plain file", [&](const std::string& sp) { Touch(sp + "/notes.txt"); }, "notes.txt"},
        {"a temporary name without digits", [&](const std::string& sp) { Touch(sp + "/emailctrlx"); }, "emailctrlx"},
        {"an id in upper case", [&](const std::string& sp) { Touch(sp + "/0BADC0DE-0000-4000-8000-000000000001"); },
         "0BADC0DE-0000-4000-8000-000000000001"},
        {"a directory named like an id",
         [&](const std::string& sp) {
             std::filesystem::create_directories(sp + "/0badc0de-0000-4000-8000-000000000001");
         },
         "0badc0de-0000-4000-8000-000000000001"},
        {"a link named like a leftover",
         [&](const std::string& sp) { std::filesystem::create_symlink(dir_.File("elsewhere"), sp + "/emailctrl7"); },
         "emailctrl7"},
        {"many",
         [&](const std::string& sp) {
             // Seven entries show the limit of the list: five names are spelled out and the other
             // two are counted.
             for (int i = 0; i < 7; ++i) Touch(sp + "/f" + std::to_string(i));
         },
         "f0, f1, f2, f3, f4 and 2 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sv::testing::TempDir dir;
        const std::string root = dir.File("var/quarantine");
        const std::string spool = dir.File("var/spool");
        std::filesystem::create_directories(spool);
        // This mode differs from the 0700 that a spool made by the service gets, so finding it
        // unchanged shows that the directory was not adjusted before the refusal.
        ASSERT_EQ(::chmod(spool.c_str(), 0755), 0);
        Touch(spool + "/emailctrl1");  // a leftover among them is not removed either
        c.make(spool);
        std::vector<std::string> before;
        for (const auto& e : std::filesystem::recursive_directory_iterator(spool)) before.push_back(e.path());
        // Directory iteration has no fixed order, so both listings are sorted before they are
        // compared.
        std::sort(before.begin(), before.end());

        auto ctrl = NewDefaultEmailControllerWith(root, true, deps_);
        ASSERT_FALSE(ctrl.has_value());
        // The whole text is compared, so the leftover emailctrl1 must not be listed among the
        // foreign names.
        EXPECT_EQ(ctrl.error().Text(), "spool directory " + spool + " holds files the service did not make (" +
                                           c.named +
                                           "), so it is not emptied: give the storage root a parent directory of its "
                                           "own, for example /var/lib/sv-quarantine/quarantine");
        std::vector<std::string> after;
        for (const auto& e : std::filesystem::recursive_directory_iterator(spool)) after.push_back(e.path());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        EXPECT_EQ(FileMode(spool), 0755);
    }
}

// A plain file in the spool's place is neither replaced by a directory nor removed; its content is
// read back to prove it.
TEST_F(ControllerDirsTest, ASpoolThatIsNoDirectoryIsRefusedAndKept) {
    const std::string root = dir_.File("storage");
    Touch(dir_.File("spool"));
    auto ctrl = NewDefaultEmailControllerWith(root, true, deps_);
    ASSERT_FALSE(ctrl.has_value());
    EXPECT_EQ(ctrl.error().Text(), "spool " + dir_.File("spool") +
                                       " is not a directory, and it is not the service's: give the storage root a "
                                       "parent directory of its own, for example /var/lib/sv-quarantine/quarantine");
    EXPECT_EQ(sv::testing::ReadFile(dir_.File("spool")), "x");
}

// The leftovers alone: they go, the directory stays with the mode it had.
TEST_F(ControllerDirsTest, TheLeftoversOfSavesGoAndTheSpoolStays) {
    const std::string root = dir_.File("storage");
    const std::string spool = dir_.File("spool");
    std::filesystem::create_directories(spool);
    ASSERT_EQ(::chmod(spool.c_str(), 0750), 0);
    // One name for each accepted form: a short number, 4294967295 as the largest 32-bit unsigned
    // value, and an id with a lower-case hex letter.
    for (const char* n : {"emailctrl1", "emailctrl4294967295", "0badc0de-0000-4000-8000-00000000000a"}) {
        Touch(spool + "/" + n);
    }
    auto ctrl = NewDefaultEmailControllerWith(root, true, deps_);
    SV_ASSERT_OK(ctrl);
    EXPECT_TRUE(std::filesystem::is_empty(spool));
    EXPECT_EQ(FileMode(spool), 0750);
    // The root did not exist before, so the controller made it and gave it its own mode, while the
    // existing spool kept 0750.
    EXPECT_EQ(FileMode(root), 0700);
}

TEST_F(ControllerDirsTest, OneServicePerSpool) {
    const std::string root = dir_.File("a/quarantine");
    // Two different roots collide because the lock belongs to the spool, which depends on the
    // parent directory alone.
    const std::string sibling = dir_.File("a/other");  // its spool is the same a/spool
    auto first = LockSpool(root);
    SV_ASSERT_OK(first);
    EXPECT_TRUE(*first);
    // Neither directory existed, so taking the lock also creates the spool, closed to other users.
    EXPECT_EQ(FileMode(dir_.File("a/spool")), 0700);
    auto second = LockSpool(sibling);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "spool directory " + dir_.File("a/spool") +
                                         " is in use by another service (storage roots with one parent share their "
                                         "spool): give the storage root a parent directory of its own, for example "
                                         "/var/lib/sv-quarantine/quarantine");
    // Dropping the holder releases the lock, after which the refused root gets it.
    first->reset();
    SV_EXPECT_OK(LockSpool(sibling));
}

// The path is cut at its last slash and "spool" is put in place of what follows. For "/x/storage/"
// nothing follows, so the spool lies inside the root; for "storage" there is no slash and the
// result is relative.
TEST_F(ControllerDirsTest, ARootWithATrailingSlashIsItsOwnParent) {
    EXPECT_EQ(SpoolDirFor("/x/storage/"), "/x/storage/spool");
    EXPECT_EQ(SpoolDirFor("/x/storage"), "/x/spool");
    EXPECT_EQ(SpoolDirFor("storage"), "spool");
    EXPECT_EQ(SpoolDirFor("/"), "/spool");

    const std::string root = dir_.File("storage") + "/";
    auto c = NewDefaultEmailControllerWith(root, true, deps_);
    SV_ASSERT_OK(c);
    // The constructor follows the same rule as SpoolDirFor, so the directory appears under storage
    // and not beside it.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("storage/spool")));
}

// The parent of the root is a plain file, so no directory can be made below it. The message gives
// the full path that was wanted and then the part of it at which creation stopped.
TEST_F(ControllerDirsTest, AnUncreatableRootFails) {
    Touch(dir_.File("file"));
    const std::string root = dir_.File("file/storage");
    auto c = NewDefaultEmailControllerWith(root, true, deps_);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(),
              "failed to creat dir tree " + root + ": mkdir " + dir_.File("file") + ": not a directory");
}

}  // namespace
}  // namespace sv::controllers::testing
