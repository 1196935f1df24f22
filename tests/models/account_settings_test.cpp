// The account operations of the API: Upsert (with the switch in the incoming-filtration file) and Delete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/account.h"
#include "models/account_params.h"
#include "models/email.h"
#include "models/errors.h"
#include "models/incoming/config_manager.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

namespace fs = std::filesystem;
using testing::Count;
using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

// The process's manager reads the path once: every test of this binary shares one file.
const std::string& IncomingPath() {
    // The lambda runs on the first call alone. The static TempDir inside it lives until the
    // process ends, so the path stays usable for every test, and the setting is in place before
    // anyone who called this function first asks for the manager.
    static const std::string path = [] {
        static db::testing::TempDir dir;
        std::string p = dir.file("incoming.json");
        config::Instance().Environment.IncomingConfigFile = p;
        return p;
    }();
    return path;
}

// The sent set decides which values of a record count. A value whose field is not named here is
// ignored, whatever it holds.
const SentFields kAll = {"limit_bytes", "releases_limit", "incoming_filtration_enabled"};

// Each test starts without an incoming file, because the path is shared and a leftover list of
// disabled accounts would leak into the next test.
class AccountSettings : public testing::ModelsDB {
protected:
    void SetUp() override {
        testing::ModelsDB::SetUp();
        // This has to come before the first ManagerInstance() call below, or the manager could
        // take up a path other than the test's.
        path_ = IncomingPath();
        // remove_all also copes with a directory at this path, which UpsertFailures creates, and
        // does not mind when nothing is there.
        fs::remove_all(path_);
        // Makes sure that the manager in use is the one backed by a file and that it works on the
        // test's file. A failed assertion here keeps the test body from running.
        auto* mgr = dynamic_cast<incoming::defaultConfigManager*>(&incoming::ManagerInstance());
        ASSERT_NE(mgr, nullptr);
        ASSERT_EQ(mgr->ConfigFile(), path_);
    }
    void TearDown() override {
        fs::remove_all(path_);
        testing::ModelsDB::TearDown();
    }

    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the next line runs.
    void PutIncoming(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
    // A missing file reads as an empty string, not as an error.
    std::string Incoming() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Asks the manager rather than parsing the text. A failed read gives an empty list but is also
    // reported, so a test expecting no names cannot pass by accident.
    Strings Disabled() const {
        auto cfg = incoming::ManagerInstance().GetIncomingConfig();
        SV_EXPECT_OK(cfg);
        return cfg ? cfg->DisabledAccounts : Strings{};
    }
    // Columns are joined with '|': "n1|-1|0|-1" is the name, the quota, the releases limit and the
    // switch. A stored -1 stands for the server default.
    static Strings AL() {
        return Rows(
            "SELECT account_name, limit_bytes, releases_limit, incoming_filtration_enabled FROM al "
            "ORDER BY account_name");
    }
    // Unnamed values are 0, so Put("n1", {"releases_limit"}) sends a releases limit of 0.
    static base::Result<Account> Put(const std::string& name, SentFields sent, int64_t limit = 0, int64_t releases = 0,
                                     int64_t incoming = 0) {
        Account a{.Name = name, .LimitBytes = limit, .ReleasesLimit = releases, .IncomingFiltrationEnabled = incoming};
        return a.Upsert(sent);
    }
    // A held message of the account, rows and file.
    std::string Hold(const std::string& account, const std::string& direction = "out", int64_t size = 100) {
        Email e = testing::NewEmail(account, direction, size);
        // Saving also creates the account's al and ast rows and adds the size to the usage of that
        // direction, so tests get an account without calling Upsert.
        auto st = e.Save();
        SV_EXPECT_OK(st);
        PutFile(e.ID);
        return e.ID;
    }
    // The first two pairs of characters are directories: an ID starting with "abcd" lies under
    // ab/cd.
    std::string FileOf(const std::string& id) const {
        return Root() + "/" + id.substr(0, 2) + "/" + id.substr(2, 2) + "/" + id;
    }

    std::string path_;
};

TEST_F(AccountSettings, CreateThenUpdate) {
    // A new account: a releases limit of 0 is stored as the default, an unsent switch too.
    auto a = Put("n1", {"releases_limit"});
    SV_ASSERT_OK(a);
    EXPECT_EQ(AL(), Strings{"n1|-1|-1|-1"});
    EXPECT_EQ(Rows("SELECT state FROM ast WHERE account_name = 'n1'"), Strings{"active"});
    EXPECT_EQ(a->Name, "n1");
    EXPECT_EQ(a->State, "active");
    // The row keeps -1 while the returned record shows the effective value, here 5, and raises the
    // flag that tells the two apart.
    EXPECT_EQ(a->ReleasesLimit, 5);
    EXPECT_TRUE(a->IsDefaultReleasesLimit && a->IsDefaultLimitBytes && a->IsDefaultIncomingFiltration);

    // The same on the existing account stores the 0.
    a = Put("n1", {"releases_limit"});
    SV_ASSERT_OK(a);
    EXPECT_EQ(AL(), Strings{"n1|-1|0|-1"});
    EXPECT_EQ(a->ReleasesLimit, 0);
    EXPECT_FALSE(a->IsDefaultReleasesLimit);

    // Values out of range are passed over without a word; the others are written in one statement.
    struct Case {
        SentFields sent;
        int64_t limit, releases, incoming;
        std::string want;
    };
    // The cases run in order on one row, so each expected row builds on the one before. A quota
    // must be -1 or positive; the other two also accept 0. In the third case 2048 is written
    // although the -2 sent beside it is dropped.
    const std::vector<Case> cases = {
        {{"limit_bytes"}, -2, 0, 0, "n1|-1|0|-1"},
        {{"limit_bytes"}, 0, 0, 0, "n1|-1|0|-1"},
        {{"limit_bytes", "releases_limit"}, 2048, -2, 0, "n1|2048|0|-1"},
        {{}, 1, 1, 1, "n1|2048|0|-1"},  // nothing sent
        {{"releases_limit", "incoming_filtration_enabled"}, 0, 7, 5, "n1|2048|7|5"},
        {{"incoming_filtration_enabled"}, 0, 0, -2, "n1|2048|7|5"},
        {kAll, -1, -1, -1, "n1|-1|-1|-1"},
    };
    for (const auto& c : cases) {
        a = Put("n1", c.sent, c.limit, c.releases, c.incoming);
        SV_ASSERT_OK(a);
        EXPECT_EQ(AL(), Strings{c.want}) << c.want;
    }
    // The record left from the last case, which reset everything: 104857600 is 100 * 1024 * 1024.
    EXPECT_EQ(a->LimitBytes, 104857600);
    EXPECT_TRUE(a->IsDefaultLimitBytes && a->IsDefaultReleasesLimit && a->IsDefaultIncomingFiltration);
    EXPECT_EQ(Count("ast"), 1);
}

TEST_F(AccountSettings, AnEqualRecordWritesNothing) {
    Exec(
        "INSERT INTO al (account_name, limit_bytes, used_bytes_out, releases_limit, incoming_filtration_enabled) "
        "VALUES ('e', 1000, 0, 3, 1)");
    Exec("INSERT INTO ast (account_name, state) VALUES ('e', 'active')");
    // The state is filled in because Account::Equal compares it along with the name and both
    // limits. The switch stays 0 here and differs from the stored 1, but Equal does not look at
    // it.
    Account same{.Name = "e", .LimitBytes = 1000, .State = "active", .ReleasesLimit = 3};
    auto a = same.Upsert({"limit_bytes", "releases_limit"});
    SV_ASSERT_OK(a);
    // The rows would look the same after a needless write, so the log line is the evidence.
    EXPECT_TRUE(log_.Has("nothing to update"));
    EXPECT_EQ(a->LimitBytes, 1000);
    // The answer carries the stored 1, not the 0 of the record passed in.
    EXPECT_EQ(a->IncomingFiltrationEnabled, 1);
}

TEST_F(AccountSettings, TheSwitchFollowsTheFileOnlyWhenSent) {
    PutIncoming(R"({"state":"enabled"})");

    auto a = Put("a", {"incoming_filtration_enabled"}, 0, 0, 0);
    SV_ASSERT_OK(a);
    // Switching off adds the name to the list, and the keys already in the file are kept.
    EXPECT_EQ(Incoming(), "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"a\"\n    ]\n}");
    EXPECT_EQ(AL(), Strings{"a|-1|-1|0"});  // the sent value, as the file says
    EXPECT_EQ(a->IncomingFiltrationEnabled, 0);
    EXPECT_FALSE(a->IsDefaultIncomingFiltration);

    // Another setting alone leaves the file as it is, to the byte and the inode.
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    const std::string text = Incoming();
    a = Put("a", {"limit_bytes"}, 1000);
    SV_ASSERT_OK(a);
    EXPECT_EQ(AL(), Strings{"a|1000|-1|0"});
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // A file replaced by an identical copy would pass the text comparison but get another inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Incoming(), text);

    a = Put("a", {"incoming_filtration_enabled"}, 0, 0, 1);
    SV_ASSERT_OK(a);
    // When the last name goes, the whole disabled_accounts key goes with it.
    EXPECT_EQ(Incoming(), "{\n    \"state\": \"enabled\"\n}");
    EXPECT_EQ(AL(), Strings{"a|1000|-1|1"});

    // -1 takes the server default (on): a reset enables; with the default off it disables.
    SV_ASSERT_OK(Put("a", {"incoming_filtration_enabled"}, 0, 0, 0));
    // The name was put in the list just before, so that the reset has something to remove.
    SV_ASSERT_OK(Put("a", kAll, -1, -1, -1));
    EXPECT_EQ(Disabled(), Strings{});
    EXPECT_EQ(AL(), Strings{"a|-1|-1|-1"});
    SV_ASSERT_OK(CachedAccountDefaults().Update({{{"incoming_filtration_enabled", 0}}}));
    SV_ASSERT_OK(Put("b", kAll, -1, -1, -1));
    // Changing the default does not touch the file by itself: "a" also stores -1 but is not
    // listed, since no Upsert has sent its switch since then.
    EXPECT_EQ(Disabled(), Strings{"b"});
    EXPECT_EQ(AL(), (Strings{"a|-1|-1|-1", "b|-1|-1|-1"}));
    // 5 is "on" as well.
    SV_ASSERT_OK(Put("b", {"incoming_filtration_enabled"}, 0, 0, 5));
    EXPECT_EQ(Disabled(), Strings{});
    EXPECT_EQ(AL(), (Strings{"a|-1|-1|-1", "b|-1|-1|5"}));
}

TEST_F(AccountSettings, UpsertFailures) {
    auto a = Put("", {"limit_bytes"}, 10);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(base::Is(a.error(), ErrAccountNameIsEmpty()));

    // The file cannot be read: nothing else is done.
    fs::create_directory(path_);
    a = Put("u", {"incoming_filtration_enabled"});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Text(),
              "failed to disable filtration for account u: disable account failed: failed to read "
              "file \"" +
                  path_ + "\": read " + path_ + ": is a directory");
    // The file is changed before the database is used, so a failure there leaves no row behind.
    EXPECT_EQ(Count("al"), 0);
    fs::remove_all(path_);

    // A change of the file stays when a later step fails.
    PutIncoming(R"({"state":"enabled"})");
    // With the database closed, the file step still succeeds and the existence check after it
    // fails.
    db::Close();
    a = Put("u", {"incoming_filtration_enabled"});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Text(),
              "failed to check whether account u exists or not: query DB failed: sql: database is "
              "closed");
    EXPECT_EQ(Disabled(), Strings{"u"});
}

TEST_F(AccountSettings, DeleteRemovesTheMessagesAndTheRows) {
    PutIncoming(R"({"state":"enabled","disabled_accounts":["gone"]})");
    const std::string text = Incoming();
    const std::string out = Hold("gone", "out", 100);
    const std::string in = Hold("gone", "in", 50);
    const std::string other = Hold("other");
    EXPECT_EQ(Rows("SELECT used_bytes_out, used_bytes_in FROM al WHERE account_name = 'gone'"), Strings{"100|50"});

    Account gone{.Name = "gone"};
    auto ids = gone.getEmailIdsDirectionMap();
    SV_ASSERT_OK(ids);
    EXPECT_EQ(*ids, (std::map<std::string, EmailDirection>{{out, EmailDirection::Out}, {in, EmailDirection::In}}));

    SV_ASSERT_OK(gone.Delete());
    EXPECT_EQ(Rows("SELECT account_name FROM al"), Strings{"other"});
    EXPECT_EQ(Rows("SELECT account_name FROM ast"), Strings{"other"});
    EXPECT_EQ(Rows("SELECT account_name FROM ea"), Strings{"other"});
    EXPECT_EQ(Rows("SELECT email_id FROM eh"), Strings{other});
    EXPECT_FALSE(fs::exists(FileOf(out)));
    EXPECT_FALSE(fs::exists(FileOf(in)));
    EXPECT_TRUE(fs::exists(FileOf(other)));
    // Delete leaves the incoming file alone, so the name stays in its list of disabled accounts.
    EXPECT_EQ(Incoming(), text);

    // Again, and for an account that never was: nothing to do.
    SV_ASSERT_OK(gone.Delete());
    Account never{.Name = "never"};
    SV_ASSERT_OK(never.Delete());
    EXPECT_EQ(Count("al"), 1);

    Account unnamed;
    // An unknown name is fine, but an empty one is an error.
    auto st = unnamed.Delete();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to prepare object '': account name is empty");
}

TEST_F(AccountSettings, DeleteStopsAtTheFirstFailedMessage) {
    Strings ids = {Hold("acc"), Hold("acc"), Hold("acc")};
    std::sort(ids.begin(), ids.end());  // the order in which they are deleted
    // Only the middle message is refused: the first is already gone by then and the last is never
    // reached.
    Exec("CREATE TRIGGER boom BEFORE DELETE ON eh WHEN old.email_id = '" + ids[1] +
         "' BEGIN SELECT RAISE(ABORT, 'boom'); END");
    Account acc{.Name = "acc"};
    auto st = acc.Delete();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to delete email " + ids[1] + " for account acc: delete \"eh\" failed: boom");
    Strings left = Rows("SELECT email_id FROM eh ORDER BY email_id");
    EXPECT_EQ(left, (Strings{ids[1], ids[2]}));
    // Messages deleted before the failure are not restored, neither row nor file.
    EXPECT_FALSE(fs::exists(FileOf(ids[0])));
    EXPECT_TRUE(fs::exists(FileOf(ids[1])));
    // The account's own rows go after its messages, so a failed message keeps the account in place
    // and Delete can be called again.
    EXPECT_EQ(Count("al"), 1);
    EXPECT_EQ(Count("ast"), 1);
}

}  // namespace
}  // namespace sv::models
