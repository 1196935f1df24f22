#include "db/internal/checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "db/conn_options.h"
#include "db/db_testing.h"
#include "testing/status.h"

namespace sv::db::internal {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// One commit of about 1500 pages of 4 KiB: past the checkpoint threshold on its own.
constexpr const char* kBigCommit = "INSERT INTO t (data) VALUES (randomblob(6 * 1024 * 1024))";
constexpr std::uintmax_t kBigBytes = 6 * 1024 * 1024;

// A WAL database on a connection of the test's own, as a pool's connection would be.
class CheckpointerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto o = ParseConnString(file(), "");
        SV_ASSERT_OK(o);
        opts_ = *o;
        ASSERT_EQ(sqlite3_open_v2(opts_.uri.c_str(), &h_, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  nullptr),
                  SQLITE_OK);
        exec(h_, "PRAGMA journal_mode = WAL");
        exec(h_, "CREATE TABLE t (data BLOB)");
    }
    void TearDown() override {
        if (h_) sqlite3_close(h_);
    }

    static void exec(sqlite3* h, const std::string& sql) {
        char* msg = nullptr;
        const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
        sqlite3_free(msg);
    }

    std::string file() const { return dir_.file("t.db"); }
    std::uintmax_t size(const std::string& path) const { return std::filesystem::file_size(path); }

    // A reader on a snapshot after one small commit: while it stays, no checkpoint copies past it, so the WAL does
    // not start again. nullptr when it cannot be opened.
    sqlite3* pinSnapshot() {
        exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
        sqlite3* reader = nullptr;
        if (sqlite3_open_v2(opts_.uri.c_str(), &reader, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(reader);
            return nullptr;
        }
        exec(reader, "BEGIN");
        exec(reader, "SELECT count(*) FROM t");
        return reader;
    }
    static void release(sqlite3* reader) {
        exec(reader, "COMMIT");
        sqlite3_close(reader);
    }

    // Waits (bounded) until the file holds the big commit's pages.
    bool waitForPages(const std::string& path) const {
        for (int i = 0; i < 600; ++i) {
            if (size(path) > kBigBytes) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    TempDir dir_;
    ConnOptions opts_;
    sqlite3* h_ = nullptr;
};

TEST_F(CheckpointerTest, ACommitPastTheThresholdIsCheckpointedBesideIt) {
    auto cp = Checkpointer::Start(opts_);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    exec(h_, kBigCommit);
    EXPECT_TRUE(waitForPages(file())) << "the database file never received the WAL's pages";
    cp->Stop();
    // With the checkpoint connection gone, the watched one is the last: its close checkpoints and removes the WAL.
    ASSERT_EQ(sqlite3_close(h_), SQLITE_OK);
    h_ = nullptr;
    EXPECT_FALSE(std::filesystem::exists(file() + "-wal"));
}

TEST_F(CheckpointerTest, AfterStopNothingCheckpointsAndStopAgainIsHarmless) {
    auto cp = Checkpointer::Start(opts_);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    cp->Stop();
    const auto before = size(file());
    // The watched connection's own automatic checkpoint is replaced, and the thread has ended: the pages stay in
    // the WAL.
    exec(h_, kBigCommit);
    EXPECT_EQ(size(file()), before);
    EXPECT_GT(size(file() + "-wal"), kBigBytes);
    cp->Stop();
    EXPECT_EQ(size(file()), before);
}

TEST_F(CheckpointerTest, AnAttachedFileIsCheckpointedInTheCommit) {
    const std::string other = dir_.file("other.db");
    exec(h_, "ATTACH DATABASE '" + other + "' AS other");
    exec(h_, "PRAGMA other.journal_mode = WAL");
    exec(h_, "CREATE TABLE other.t (data BLOB)");
    auto cp = Checkpointer::Start(opts_);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    cp->Stop();  // nothing runs beside the commit
    exec(h_, "INSERT INTO other.t (data) VALUES (randomblob(6 * 1024 * 1024))");
    EXPECT_GT(size(other), kBigBytes);
}

// A writer that never pauses: every checkpoint beside it ends with frames written meanwhile, so SQLite never starts
// the WAL again on its own. The commit at the bound does, and the file stays near it (past it only by what is
// written while the thread's last checkpoint runs).
TEST_F(CheckpointerTest, TheWALStaysNearItsBoundUnderAWriterThatNeverPauses) {
    constexpr int kBound = 1500;
    constexpr int kCommits = 16000;  // a page each: more than ten times the bound
    auto cp = Checkpointer::Start(opts_, kBound);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    for (int i = 0; i < kCommits; ++i) exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
    const std::uintmax_t frame = 4096 + 24;
    EXPECT_LE(size(file() + "-wal"), 4 * kBound * frame) << "the WAL grew past four times its bound";
    cp->Stop();

    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h_, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), kCommits);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(h_, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
}

// Past the threshold the thread is asked once every 1000 pages written, not after every commit: asked at each one
// it copied each commit's few pages alone, two fsyncs a commit. A reader on an early snapshot keeps the WAL from
// starting again, so every commit below leaves it past the threshold.
TEST_F(CheckpointerTest, SmallCommitsPastTheThresholdAskOnceEveryThousandPages) {
    sqlite3* reader = pinSnapshot();
    ASSERT_NE(reader, nullptr);

    auto cp = Checkpointer::Start(opts_);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    exec(h_, kBigCommit);
    for (int i = 0; i < 400 && cp->Runs() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(cp->Runs(), 1u);
    const auto walBefore = size(file() + "-wal");
    for (int i = 0; i < 300; ++i) exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
    std::this_thread::sleep_for(200ms);
    const auto frames = (size(file() + "-wal") - walBefore) / (4096 + 24);
    ASSERT_GE(frames, 300u);
    EXPECT_LE(cp->Runs(), 1 + frames / 1000 + 1) << frames << " pages in 300 commits";

    release(reader);
    cp->Stop();
}

// Near the bound the thread is asked every 128 pages, not every 1000: beside a writer that never pauses its
// checkpoints follow each other, and the commit at the bound finds only what came during a short one. A reader keeps
// the first pages in the WAL while it fills; released, the thread's checkpoint copies them while small commits come.
TEST_F(CheckpointerTest, NearItsBoundTheThreadIsAskedMoreOften) {
    constexpr int kBound = 6000;  // near it from 3000 pages on
    sqlite3* reader = pinSnapshot();
    ASSERT_NE(reader, nullptr);

    auto cp = Checkpointer::Start(opts_, kBound);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    // About 3000 pages, near the bound; the checkpoints they ask for run, held back by the reader.
    exec(h_, kBigCommit);
    exec(h_, kBigCommit);
    std::this_thread::sleep_for(200ms);
    release(reader);
    const auto runs = cp->Runs();

    exec(h_, kBigCommit);  // 4500 pages: asked once more
    for (int i = 0; i < 300; ++i) exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
    std::this_thread::sleep_for(200ms);
    // Asked once in these 2400 pages every 1000, several times every 128.
    EXPECT_GE(cp->Runs(), runs + 2);
    cp->Stop();
}

// A bulk writer that waits between its transactions finds the WAL copied when the wait ends, and its next commit
// starts the file again. A small WAL, a reader that holds the pages back, an ended context or a stopped thread never
// keep it waiting.
TEST_F(CheckpointerTest, CatchUpWaitsUntilTheWALIsCopied) {
    auto cp = Checkpointer::Start(opts_);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    const base::Context ctx;
    exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
    EXPECT_FALSE(cp->CatchUp(ctx, 1000)) << "a WAL of a few pages";

    exec(h_, kBigCommit);
    const auto runs = cp->Runs();
    EXPECT_TRUE(cp->CatchUp(ctx, 1000));
    EXPECT_GT(cp->Runs(), runs);
    EXPECT_GT(size(file()), kBigBytes) << "the wait ended before the pages reached the file";
    exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
    EXPECT_FALSE(cp->CatchUp(ctx, 1000)) << "the commit after the wait did not start the WAL again";

    sqlite3* reader = pinSnapshot();
    ASSERT_NE(reader, nullptr);
    exec(h_, kBigCommit);
    EXPECT_TRUE(cp->CatchUp(ctx, 1000));  // ends, though the reader keeps the pages in the WAL
    auto [ended, cancel] = base::WithCancel(ctx);
    cancel();
    EXPECT_TRUE(cp->CatchUp(ended, 1000));
    release(reader);

    cp->Stop();
    EXPECT_FALSE(cp->CatchUp(ctx, 1000));
}

// A WAL that grew past kWalKeepBytes beside a reader keeps its size while the reader stays (the pages are not all
// copied), and is truncated at the thread's next quiet tick once it leaves, with no commit after it. A writer's
// commit beside a truncation finds a working WAL, and every row is there.
TEST_F(CheckpointerTest, AQuietWALGivesItsDiskBack) {
    auto cp = Checkpointer::Start(opts_, Checkpointer::kBoundPages, 50ms);
    ASSERT_NE(cp, nullptr);
    cp->Watch(h_);
    sqlite3* reader = pinSnapshot();
    ASSERT_NE(reader, nullptr);
    const int big = static_cast<int>(kWalKeepBytes / static_cast<int64_t>(kBigBytes)) + 2;
    for (int i = 0; i < big; ++i) exec(h_, kBigCommit);
    const std::string wal = file() + "-wal";
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(size(wal), static_cast<std::uintmax_t>(kWalKeepBytes)) << "truncated under a reader";
    EXPECT_EQ(cp->Truncations(), 0u);

    release(reader);
    for (int i = 0; i < 200 && cp->Truncations() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(cp->Truncations(), 1u);
    EXPECT_EQ(size(wal), 0u) << "the quiet WAL kept its disk";
    sqlite3_busy_timeout(h_, 5000);  // a truncation holds the write lock for a moment, as for the pool's writers
    exec(h_, "INSERT INTO t (data) VALUES (randomblob(3000))");
    // Nothing left to give back: a small WAL stays as it is.
    const auto truncations = cp->Truncations();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cp->Truncations(), truncations);
    cp->Stop();

    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h_, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), big + 2);
    sqlite3_finalize(st);
}

TEST_F(CheckpointerTest, NoCheckpointerWhenItsConnectionCannotBeOpened) {
    auto o = ParseConnString(dir_.file("missing/t.db"), "");
    SV_ASSERT_OK(o);
    EXPECT_EQ(Checkpointer::Start(*o), nullptr);
}

}  // namespace
}  // namespace sv::db::internal
