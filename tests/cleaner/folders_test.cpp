// The lexical walk and the empty-folder step on real directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cleaner/cleaner.h"
#include "cleaner/walk.h"
#include "db/db_testing.h"
#include "stat/metrics/cleaner_stat.h"

namespace sv::cleaner {
namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

class FoldersTest : public ::testing::Test {
protected:
    std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }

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

TEST_F(FoldersTest, WalkVisitsInByteOrderDirectoryFirstWithoutFollowingLinks) {
    fs::create_directories(P("root/b/d"));
    touch(P("root/a"));
    touch(P("root/B"));
    touch(P("root/b/c"));
    fs::create_directories(P("elsewhere/inside"));
    fs::create_directory_symlink(P("elsewhere"), P("root/link"));

    std::vector<std::string> seen;
    auto st = Walk(P("root/"), [&](const std::string& path, const FileInfo* info, const base::Error* err) {
        EXPECT_EQ(err, nullptr);
        seen.push_back(path.substr(dir_.path().size()) + (info->IsDir() ? "/" : ""));
        return base::Ok();
    });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // The root as given, the rest cleaned; "B" before "a"; the link is a leaf.
    EXPECT_EQ(seen, (std::vector<std::string>{"/root//", "/root/B", "/root/a", "/root/b/", "/root/b/c", "/root/b/d/",
                                              "/root/link"}));
}

TEST_F(FoldersTest, WalkErrorsGoToTheVisitorAndEndTheWalk) {
    std::vector<std::string> seen;
    auto fn = [&](const std::string& path, const FileInfo*, const base::Error* err) -> base::Status {
        seen.push_back(path);
        if (err) return base::Fail(*err);
        // An entry that vanishes between the listing and its lstat.
        if (path.ends_with("/a")) fs::remove(P("root/b"));
        return base::Ok();
    };
    auto st = Walk(P("missing"), fn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "lstat " + P("missing") + ": no such file or directory");

    touch(P("root/a"));
    touch(P("root/b"));
    touch(P("root/c"));
    seen.clear();
    st = Walk(P("root"), fn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "lstat " + P("root/b") + ": no such file or directory");
    EXPECT_EQ(seen, (std::vector<std::string>{P("root"), P("root/a"), P("root/b")}));  // c never comes
}

TEST_F(FoldersTest, BothLevelsGoFilesLinksRootAndSpoolStay) {
    fs::create_directories(P("root/ab/cd"));
    fs::create_directories(P("root/ef/gh"));
    touch(P("root/ef/gh/" + std::string(36, 'e')));
    fs::create_directories(P("root/ij"));
    fs::create_directories(P("root/spool"));
    fs::create_directories(P("target"));
    fs::create_directory_symlink(P("target"), P("root/kl"));

    // A root ending in "/" holds its own spool.
    auto cl = Make(P("root/"), P("root/spool"));
    auto st = cl.cleanEmptyFolders();
    ASSERT_TRUE(st.has_value()) << st.error().Text();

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
    EXPECT_TRUE(Make(P("empty")).cleanEmptyFolders().has_value());
    EXPECT_TRUE(fs::is_directory(P("empty")));

    fs::create_directories(P("real/ab/cd"));
    fs::create_directory_symlink(P("real"), P("linked"));
    EXPECT_TRUE(Make(P("linked")).cleanEmptyFolders().has_value());
    EXPECT_TRUE(fs::is_directory(P("real/ab/cd")));
}

TEST_F(FoldersTest, MissingRootFailsTheFirstWalk) {
    auto st = Make(P("nowhere")).cleanEmptyFolders();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "first walk through rootDir failed: lstat " + P("nowhere") + ": no such file or directory");
    EXPECT_FALSE(log_.Has("cleanEmptyFolders finished successfully"));
}

}  // namespace
}  // namespace sv::cleaner
