// The service's own directories and files: exact modes whatever the umask, shared parents left passable, and files
// open to others tightened once.
#include "base/file_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/os_error.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::base {
namespace {

namespace fs = std::filesystem;

int modeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

class FileModeTest : public testing::ScratchDirTest {
protected:
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }
    std::string Put(const std::string& name, mode_t mode) const {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
        return p;
    }

    mode_t oldMask_ = 0;
};

TEST_F(FileModeTest, MkdirAllGivesTheTreeItsModeAndTheParentsAPassableOne) {
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
        ::umask(mask);
        const std::string top = dir_ + "/m" + std::to_string(mask) + "/var/quarantine";
        SV_EXPECT_OK(MkdirAll(top + "/ab/cd/", kPrivateDirMode, top + "/")) << mask;
        EXPECT_EQ(modeOf(dir_ + "/m" + std::to_string(mask)), 0755) << mask;
        EXPECT_EQ(modeOf(top.substr(0, top.rfind('/'))), 0755) << mask;
        for (const auto& d : {top, top + "/ab", top + "/ab/cd"}) EXPECT_EQ(modeOf(d), 0700) << d << " " << mask;
    }
    ::umask(022);
    // Without a top every directory made is of the tree; an existing one keeps its mode.
    ASSERT_EQ(::mkdir((dir_ + "/open").c_str(), 0777), 0);
    ::chmod((dir_ + "/open").c_str(), 0777);
    SV_ASSERT_OK(MkdirAll(dir_ + "/open/x/y", kPrivateDirMode));
    EXPECT_EQ(modeOf(dir_ + "/open"), 0777);
    EXPECT_EQ(modeOf(dir_ + "/open/x"), 0700);
    EXPECT_EQ(modeOf(dir_ + "/open/x/y"), 0700);
    // Relative paths.
    const auto cwd = fs::current_path();
    fs::current_path(dir_);
    auto st = MkdirAll("rel/tree", kPrivateDirMode, "rel/tree");
    fs::current_path(cwd);
    SV_ASSERT_OK(st);
    EXPECT_EQ(modeOf(dir_ + "/rel"), 0755);
    EXPECT_EQ(modeOf(dir_ + "/rel/tree"), 0700);
}

TEST_F(FileModeTest, MkdirAllNamesTheElementThatFailed) {
    const std::string file = Put("plain", 0600);
    auto st = MkdirAll(file + "/sub", kPrivateDirMode);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "mkdir " + file + ": not a directory");
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
}

TEST_F(FileModeTest, TightenFileModeChangesOnlyRegularFilesOpenToOthers) {
    struct Case {
        mode_t before;
        std::optional<mode_t> reported;
        int after;
    };
    const Case cases[] = {
        {0644, 0644, 0600}, {0666, 0666, 0600},         {0640, 0640, 0600},
        {0604, 0604, 0600}, {0600, std::nullopt, 0600}, {0400, std::nullopt, 0400},
    };
    for (const auto& c : cases) {
        const std::string p = Put("f" + std::to_string(c.before), c.before);
        auto got = TightenFileMode(p);
        SV_ASSERT_OK(got);
        EXPECT_EQ(*got, c.reported) << std::oct << c.before;
        EXPECT_EQ(modeOf(p), c.after) << std::oct << c.before;
    }
    auto missing = TightenFileMode(dir_ + "/none");
    SV_ASSERT_OK(missing);
    EXPECT_FALSE(missing->has_value());

    // A FIFO (or a device such as /dev/null given as a log output) is never touched, nor waited for.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
    auto f = TightenFileMode(fifo);
    SV_ASSERT_OK(f);
    EXPECT_FALSE(f->has_value());
    EXPECT_EQ(modeOf(fifo), 0666);
    ::chmod(fifo.c_str(), 0666);
    auto sub = dir_ + "/dir";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    auto d = TightenFileMode(sub);
    SV_ASSERT_OK(d);
    EXPECT_FALSE(d->has_value());
    EXPECT_EQ(modeOf(sub), 0755);
}

TEST_F(FileModeTest, ModeTextIsFourOctalDigits) {
    EXPECT_EQ(ModeText(0644), "0644");
    EXPECT_EQ(ModeText(0100600), "0600");
    EXPECT_EQ(ModeText(04755), "4755");
}

}  // namespace
}  // namespace sv::base
