// Whole-file rewrites: the content changes at once, the file keeps its mode, owner and links, and a file that is
// not there is never made.
#include "base/replace_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::base {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public testing::ScratchDirTest {
protected:
    std::string Put(const std::string& name, const std::string& content) const {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string Read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ReplaceFileTest, ReplacesTheContentKeepingModeAndOwner) {
    const std::string p = Put("f.json", "old content that is longer");
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    // Root can give the file away: then the owner has to be carried over explicitly.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);

    auto f = FileReplacer::Open(p);
    SV_ASSERT_OK(f);
    SV_ASSERT_OK(f->Replace("new"));

    EXPECT_EQ(Read(p), "new");
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(Names(), std::vector<std::string>{"f.json"});

    // Empty content is content too.
    SV_ASSERT_OK(f->Replace(""));
    EXPECT_EQ(Read(p), "");
}

TEST_F(ReplaceFileTest, ALinkStaysALink) {
    fs::create_directory(dir_ + "/real");
    const std::string target = Put("real/target.json", "old");
    const std::string link = dir_ + "/link.json";
    fs::create_symlink(target, link);

    auto f = FileReplacer::Open(link);
    SV_ASSERT_OK(f);
    EXPECT_EQ(f->Target(), fs::canonical(target).string());
    SV_ASSERT_OK(f->Replace("new"));

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(target), "new");
    EXPECT_EQ(Read(link), "new");
    EXPECT_EQ(Names(), (std::vector<std::string>{"link.json", "real"}));
    std::vector<std::string> inReal;
    for (const auto& e : fs::directory_iterator(dir_ + "/real")) inReal.push_back(e.path().filename().string());
    EXPECT_EQ(inReal, std::vector<std::string>{"target.json"});
}

TEST_F(ReplaceFileTest, AMissingFileIsNeverMade) {
    const std::string p = dir_ + "/absent.json";
    auto f = FileReplacer::Open(p);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Text(), "open " + p + ": no such file or directory");
    EXPECT_FALSE(fs::exists(p));

    // A dangling link is no file either, and its target is not made.
    fs::create_symlink(dir_ + "/nowhere.json", p);
    f = FileReplacer::Open(p);
    ASSERT_FALSE(f.has_value());
    EXPECT_FALSE(fs::exists(dir_ + "/nowhere.json"));

    // Nor is a directory.
    fs::create_directory(dir_ + "/d");
    f = FileReplacer::Open(dir_ + "/d");
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Text(), "open " + dir_ + "/d: is a directory");
}

TEST_F(ReplaceFileTest, AFileRemovedBeforeTheRewriteIsNotMadeAgain) {
    // The file's directory is gone by the time of the rewrite: the temporary file cannot be made, and nothing is.
    fs::create_directory(dir_ + "/sub");
    const std::string p = Put("sub/f.json", "old");
    auto f = FileReplacer::Open(p);
    SV_ASSERT_OK(f);
    fs::remove_all(dir_ + "/sub");
    auto st = f->Replace("new");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "open " + p + ".tmp: no such file or directory");
    EXPECT_FALSE(fs::exists(dir_ + "/sub"));
}

}  // namespace
}  // namespace sv::base
