// The empty-folder step on real directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cleaner/cleaner.h"
#include "db/db_testing.h"
#include "stat/metrics/cleaner_stat.h"
#include "testing/status.h"

namespace sv::cleaner {
namespace {

namespace fs = std::filesystem;

// The tests build small directory trees under a temporary directory, run cleanEmptyFolders on them
// and check which paths are left and what was logged. Each cleaner gets its root and, where
// needed, a spool directory through the fixture's Make.
void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

class FoldersTest : public ::testing::Test {
protected:
    std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }

    // The cleaner gets a pointer to the fixture's metric_, so it must not outlive the test.
    // Without a second argument the spool path is empty.
    Cleaner Make(const std::string& root, std::string spool = {}) {
        config::CleanerConfig s;
        s.RootDir = root;
        s.Interval = std::chrono::hours(1);
        CleanerDeps deps;
        deps.metric = &metric_;
        deps.spoolDir = std::move(spool);
        return NewCleaner(s, deps);
    }

    db::testing::TempDir dir_;
    db::testing::LogCapture log_;
    stat::metrics::CleanerStat metric_{"SV_ZQ_CLEANER_STAT_TEST"};
};

TEST_F(FoldersTest, BothLevelsGoFilesLinksRootAndSpoolStay) {
    fs::create_directories(P("root/ab/cd"));
    fs::create_directories(P("root/ef/gh"));
    touch(P("root/ef/gh/" + std::string(36, 'e')));
    fs::create_directories(P("root/ij"));
    fs::create_directories(P("root/spool"));
    fs::create_directories(P("target"));
    // The target is empty too, so this shows that the step neither removes a link nor follows it
    // to clear what it points to.
    fs::create_directory_symlink(P("target"), P("root/kl"));

    // A root ending in "/" holds its own spool.
    auto cl = Make(P("root/"), P("root/spool"));
    auto st = cl.cleanEmptyFolders();
    SV_ASSERT_OK(st);

    // At the start ab still holds cd, so it can only go once cd has been removed in the same call.
    EXPECT_FALSE(fs::exists(P("root/ab")));
    EXPECT_FALSE(fs::exists(P("root/ij")));
    EXPECT_TRUE(fs::exists(P("root/ef/gh/" + std::string(36, 'e'))));
    EXPECT_TRUE(fs::is_symlink(P("root/kl")));
    EXPECT_TRUE(fs::is_directory(P("target")));
    EXPECT_TRUE(fs::is_directory(P("root/spool")));
    EXPECT_TRUE(fs::is_directory(P("root")));
    EXPECT_TRUE(log_.Has("cleanEmptyFolders finished successfully"));
    EXPECT_EQ(log_.WithMessage("removed empty directory").size(), 3u);  // cd, ij, then ab
}

TEST_F(FoldersTest, EmptyRootAndSymlinkedRootAreKept) {
    fs::create_directories(P("empty"));
    SV_EXPECT_OK(Make(P("empty")).cleanEmptyFolders());
    EXPECT_TRUE(fs::is_directory(P("empty")));

    fs::create_directories(P("real/ab/cd"));
    fs::create_directory_symlink(P("real"), P("linked"));
    SV_EXPECT_OK(Make(P("linked")).cleanEmptyFolders());
    // The root is a link here, so the call succeeds but leaves even the empty cd behind it.
    EXPECT_TRUE(fs::is_directory(P("real/ab/cd")));
}

TEST_F(FoldersTest, MissingRootFailsTheFirstWalk) {
    auto st = Make(P("nowhere")).cleanEmptyFolders();
    ASSERT_FALSE(st.has_value());
    // A missing root is an error, unlike an empty or linked one, and the text names the path.
    EXPECT_EQ(st.error().Text(),
              "first walk through rootDir failed: lstat " + P("nowhere") + ": no such file or directory");
    EXPECT_FALSE(log_.Has("cleanEmptyFolders finished successfully"));
}

}  // namespace
}  // namespace sv::cleaner
