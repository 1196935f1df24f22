// The lexical lstat walk on real directories.
#include "base/walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::base {
namespace {

namespace fs = std::filesystem;

class WalkTest : public testing::ScratchDirTest {
protected:
    std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
    // Creates the parent directories as needed; the temporary stream is closed at the end of the
    // statement, so the file is complete when touch returns.
    void touch(const std::string& rel) const {
        fs::create_directories(fs::path(P(rel)).parent_path());
        std::ofstream(P(rel)) << "x";
    }
};

TEST_F(WalkTest, VisitsInByteOrderDirectoryFirstWithoutFollowingLinks) {
    fs::create_directories(P("root/b/d"));
    touch("root/a");
    touch("root/B");
    touch("root/b/c");
    fs::create_directories(P("elsewhere/inside"));
    // If the walk followed this link, elsewhere/inside would turn up below root/link in the list.
    fs::create_directory_symlink(P("elsewhere"), P("root/link"));

    std::vector<std::string> seen;
    auto st = Walk(P("root/"), [&](const std::string& path, const FileInfo* info, const Error* err) {
        EXPECT_EQ(err, nullptr);
        // Directories get a "/" here so that the list shows the type too. The root was passed as
        // "root/" and comes back unchanged, hence "/root//".
        seen.push_back(path.substr(dir_.size()) + (info->IsDir() ? "/" : ""));
        return Ok();
    });
    SV_ASSERT_OK(st);
    // The root as given, the rest cleaned; "B" before "a"; the link is a leaf.
    EXPECT_EQ(seen, (std::vector<std::string>{"/root//", "/root/B", "/root/a", "/root/b/", "/root/b/c", "/root/b/d/",
                                              "/root/link"}));
}

TEST_F(WalkTest, ErrorsGoToTheVisitorAndEndTheWalk) {
    std::vector<std::string> seen;
    // Returning the error hands it back to Walk, which stops and returns it to the caller. The
    // visitor is called even for a root that does not exist, with err set. In the second walk it
    // removes b while a is visited; b was listed by then, so its lstat fails.
    auto fn = [&](const std::string& path, const FileInfo*, const Error* err) -> Status {
        seen.push_back(path);
        if (err) return Fail(*err);
        // An entry that vanishes between the listing and its lstat.
        if (path.ends_with("/a")) fs::remove(P("root/b"));
        return Ok();
    };
    auto st = Walk(P("missing"), fn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "lstat " + P("missing") + ": no such file or directory");

    touch("root/a");
    touch("root/b");
    touch("root/c");
    // The first walk has recorded the missing root, which would otherwise head the list compared
    // below.
    seen.clear();
    st = Walk(P("root"), fn);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "lstat " + P("root/b") + ": no such file or directory");
    EXPECT_EQ(seen, (std::vector<std::string>{P("root"), P("root/a"), P("root/b")}));  // c never comes
}

TEST_F(WalkTest, VisitorMayRemoveAnEmptyDirectoryItWasHanded) {
    fs::create_directories(P("root/ab/cd"));
    touch("root/ef/file");
    std::vector<std::string> removed;
    auto st = Walk(P("root"), [&](const std::string& path, const FileInfo* info, const Error* err) -> Status {
        if (err) return Fail(*err);
        // The visitor is called before a directory is read, so Walk has to accept that one it has
        // just handed over is gone. ab is not visited again after cd is removed, and so it stays
        // although it is empty by then.
        if (path != P("root") && info->IsDir() && fs::is_empty(path) && ::rmdir(path.c_str()) == 0) {
            removed.push_back(path.substr(dir_.size()));
        }
        return Ok();
    });
    SV_ASSERT_OK(st);
    // ab still held cd when it was handed over; cd was listed before and goes.
    EXPECT_EQ(removed, (std::vector<std::string>{"/root/ab/cd"}));
    EXPECT_TRUE(fs::is_directory(P("root/ab")));
    EXPECT_TRUE(fs::exists(P("root/ef/file")));
}

TEST_F(WalkTest, SymlinkedRootIsALeaf) {
    fs::create_directories(P("real/ab"));
    fs::create_directory_symlink(P("real"), P("linked"));
    std::vector<std::string> seen;
    auto st = Walk(P("linked"), [&](const std::string& path, const FileInfo* info, const Error*) {
        // lstat describes the link and not its target, so even a root that leads to a directory is
        // not entered, and real/ab does not appear.
        EXPECT_FALSE(info->IsDir());
        seen.push_back(path);
        return Ok();
    });
    SV_ASSERT_OK(st);
    EXPECT_EQ(seen, (std::vector<std::string>{P("linked")}));
}

TEST_F(WalkTest, ReadDirNamesSortsBytewise) {
    touch("d/b");
    touch("d/A");
    touch("d/a");
    // "_" is 0x5F, between "A" (0x41) and "a" (0x61); an order that ignored case would not put it
    // there. Subdirectories are listed like files.
    fs::create_directories(P("d/_"));
    auto names = ReadDirNames(P("d"));
    SV_ASSERT_OK(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"A", "_", "a", "b"}));
    auto missing = ReadDirNames(P("none"));
    ASSERT_FALSE(missing.has_value());
    // Listing fails in open, so the text starts with "open", where Walk reports "lstat" for a
    // missing root.
    EXPECT_EQ(missing.error().Text(), "open " + P("none") + ": no such file or directory");
}

}  // namespace
}  // namespace sv::base
