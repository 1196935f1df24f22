// The database files on disk: private whatever the umask, tightened at start when others could read them, and a
// file deleted or replaced under the running service refused for writing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/db.h"
#include "db/db_testing.h"
#include "testing/status.h"

namespace sv::db {
namespace {

int modeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

const MigrationSet kAM{"am", {{1, "0001_am.sql", "CREATE TABLE so_accounts (id TEXT PRIMARY KEY);\n"}}};
const MigrationSet kQuarantine{"quarantine", {{22, "0022_eh.sql", "CREATE TABLE eh (email_id TEXT PRIMARY KEY);\n"}}};

class DBFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldMask_ = ::umask(022);
        s_.RootDir = dir_.file("storage");
        s_.QuarantineIndexName = "quarantine.db";
        s_.ActivityMonitorIndexName = "am/am.db";
    }
    void TearDown() override {
        Close();
        ::umask(oldMask_);
    }
    std::string Q() const { return s_.RootDir + "/quarantine.db"; }
    std::string AM() const { return s_.RootDir + "/am/am.db"; }
    std::string MovedError() const { return "database file " + Q() + " has been moved or deleted"; }
    int64_t Count(DB& db) {
        int64_t n = -1;
        SV_EXPECT_OK(db.Get({}, "SELECT count(*) FROM eh", {}, n));
        return n;
    }

    testing::TempDir dir_;
    testing::LogCapture log_;
    config::StorageConfig s_;
    mode_t oldMask_ = 0;
};

TEST_F(DBFilesTest, EverythingIsTheServicesAloneWhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        std::filesystem::remove_all(s_.RootDir);
        ::umask(mask);
        SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
        ::umask(022);
        SV_ASSERT_OK(QuarantineDB().Exec({}, "INSERT INTO eh VALUES ('a')"));
        EXPECT_EQ(modeOf(s_.RootDir), 0700) << mask;
        EXPECT_EQ(modeOf(s_.RootDir + "/am"), 0700) << mask;
        for (const auto& db : {Q(), AM()}) {
            for (const char* ext : {"", "-wal", "-shm"}) {
                EXPECT_EQ(modeOf(db + ext), 0600) << db << ext << " umask " << std::oct << mask;
            }
        }
        Close();
    }
    EXPECT_TRUE(log_.WithMessage("file was open to other users, its mode is now 0600").empty()) << log_.Text();

    // A rollback journal is made with the main file's mode too.
    std::filesystem::remove_all(s_.RootDir);
    s_.QuarantineConnSuffix = "?mode=rwc&_journal_mode=DELETE&_txlock=immediate";
    ::umask(0);
    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    ::umask(022);
    auto tx = QuarantineDB().Begin({});
    SV_ASSERT_OK(tx);
    SV_ASSERT_OK(tx->Exec({}, "INSERT INTO eh VALUES ('b')"));
    EXPECT_EQ(modeOf(Q() + "-journal"), 0600);
    SV_ASSERT_OK(tx->Commit());
}

TEST_F(DBFilesTest, FilesOpenToOthersAreTightenedAtStartWithOneWarningEach) {
    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    SV_ASSERT_OK(QuarantineDB().Exec({}, "INSERT INTO eh VALUES ('kept')"));
    Close();
    ASSERT_EQ(::chmod(Q().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(AM().c_str(), 0640), 0);

    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    EXPECT_EQ(modeOf(Q()), 0600);
    EXPECT_EQ(modeOf(AM()), 0600);
    EXPECT_EQ(modeOf(Q() + "-wal"), 0600);
    EXPECT_EQ(Count(QuarantineDB()), 1);
    auto warned = log_.WithMessage("file was open to other users, its mode is now 0600");
    ASSERT_EQ(warned.size(), 2u) << log_.Text();
    EXPECT_NE(warned[0].find("WARN"), std::string::npos);
    // The activity-monitor database is opened first.
    EXPECT_TRUE(warned[0].ends_with(R"({"file": ")" + AM() + R"(", "oldMode": "0640"})")) << warned[0];
    EXPECT_TRUE(warned[1].ends_with(R"({"file": ")" + Q() + R"(", "oldMode": "0644"})")) << warned[1];

    // Once private, a later start says nothing.
    Close();
    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    EXPECT_EQ(log_.WithMessage("file was open to other users, its mode is now 0600").size(), 2u);
}

TEST_F(DBFilesTest, ADeletedFileRefusesEveryWrite) {
    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    DB& q = QuarantineDB();
    SV_ASSERT_OK(q.Exec({}, "INSERT INTO eh VALUES ('before')"));
    // A transaction begun before the file goes does not commit into it.
    auto inFlight = q.Begin({});
    SV_ASSERT_OK(inFlight);
    SV_ASSERT_OK(inFlight->Exec({}, "INSERT INTO eh VALUES ('in flight')"));
    ASSERT_EQ(::unlink(Q().c_str()), 0);
    auto commit = inFlight->Commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().Text(), MovedError());

    auto tx = q.Begin({});
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().Text(), MovedError());
    auto ex = q.Exec({}, "INSERT INTO eh VALUES ('after')");
    ASSERT_FALSE(ex);
    EXPECT_EQ(ex.error().Text(), MovedError());
    // The connection is still fine for the next caller, and nothing was added.
    EXPECT_EQ(Count(q), 1);
    // The other database is not concerned.
    SV_EXPECT_OK(AMDB().Exec({}, "INSERT INTO so_accounts VALUES ('x')"));
}

TEST_F(DBFilesTest, AReplacedFileRefusesWritesAndKeepsTheReplacement) {
    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    DB& q = QuarantineDB();
    SV_ASSERT_OK(q.Exec({}, "INSERT INTO eh VALUES ('one')"));
    // The copy an operator puts back (a backup taken now), renamed over the open file.
    const std::string copy = s_.RootDir + "/copy.db";
    SV_ASSERT_OK(q.Exec({}, "VACUUM INTO ?", {copy}));
    ASSERT_EQ(::rename(copy.c_str(), Q().c_str()), 0);

    auto tx = q.Begin({});
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().Text(), MovedError());
    EXPECT_FALSE(q.Exec({}, "INSERT INTO eh VALUES ('two')"));

    Close();
    // The write-ahead log beside it is still the old file's (closing a moved file leaves it alone); a restored
    // backup comes without one.
    std::filesystem::remove(Q() + "-wal");
    std::filesystem::remove(Q() + "-shm");
    SV_ASSERT_OK(Init(s_, kAM, kQuarantine)) << log_.Text();
    EXPECT_EQ(Count(QuarantineDB()), 1);
    SV_EXPECT_OK(QuarantineDB().Exec({}, "INSERT INTO eh VALUES ('two')"));
}

}  // namespace
}  // namespace sv::db
