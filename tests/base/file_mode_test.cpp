// The service's own directories and files: exact modes whatever the umask, shared parents left passable, and files
// open to others tightened once; one rule for what stands in a directory walk's way; whole-file reads and new
// private files.
#include "base/file_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::base {
namespace {

namespace fs = std::filesystem;

// lstat doesn't follow a link, so a link to a directory gives false, as does a missing path.
bool isDir(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the low twelve bits: the permissions plus set-uid, set-gid and sticky. A path that can't
// be examined gives -1, which equals none of the expected modes.
int modeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// The umask belongs to the whole process, so the fixture starts each test from 022 and puts the
// former one back afterwards; tests may change it freely in between.
class FileModeTest : public testing::ScratchDirTest {
protected:
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }
    // The unnamed stream is closed at the end of its statement, so the byte is on file before the
    // mode changes. The explicit chmod is needed because the umask cuts the mode a file is created
    // with.
    std::string Put(const std::string& name, mode_t mode) const {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), mode);
        return p;
    }

    mode_t oldMask_ = 0;
};

// The mask 0277 is the hard case: a plain mkdir with 0700 would leave 0500, and without the
// owner's write bit an ordinary user could not make the next level inside it.
TEST_F(FileModeTest, MkdirAllGivesTheTreeItsModeAndTheParentsAPassableOne) {
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
        ::umask(mask);
        // The mask is printed in decimal, so 022 gives "m18" and 0277 gives "m191"; the names only
        // have to differ, so that each mask starts on a new tree.
        const std::string top = dir_ + "/m" + std::to_string(mask) + "/var/quarantine";
        // Both the path and the top end in a slash here, which must not change where the private
        // part begins.
        SV_EXPECT_OK(MkdirAll(top + "/ab/cd/", kPrivateDirMode, top + "/")) << mask;
        EXPECT_EQ(modeOf(dir_ + "/m" + std::to_string(mask)), 0755) << mask;
        // Cutting at the last slash leaves ".../var", the directory just above the top: still a
        // shared parent, hence 0755 and not 0700.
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
    // The working directory is shared by the whole process. The result is kept and the old
    // directory restored before the assertion, since an assertion that ends the test would leave
    // later tests in the scratch directory.
    fs::current_path(dir_);
    auto st = MkdirAll("rel/tree", kPrivateDirMode, "rel/tree");
    fs::current_path(cwd);
    SV_ASSERT_OK(st);
    EXPECT_EQ(modeOf(dir_ + "/rel"), 0755);
    EXPECT_EQ(modeOf(dir_ + "/rel/tree"), 0700);
}

// The error names the element in the way, not the longer path that was asked for: the request is
// for "plain/sub", the message is about "plain".
TEST_F(FileModeTest, MkdirAllNamesTheElementThatFailed) {
    const std::string file = Put("plain", 0600);
    auto st = MkdirAll(file + "/sub", kPrivateDirMode);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "mkdir " + file + ": not a directory");
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
}

// The result has two layers: the status tells whether the check worked, and the optional inside
// holds the former mode only if it was changed. 0400 shows that the mode is not simply set to
// 0600, which would add a write bit.
TEST_F(FileModeTest, TightenFileModeChangesOnlyRegularFilesOpenToOthers) {
    struct Case {
        mode_t before;
        // The mode found before the change, or nullopt when the file was left alone.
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
    // A file that doesn't exist is a success with nothing to report, not an error.
    auto missing = TightenFileMode(dir_ + "/none");
    SV_ASSERT_OK(missing);
    EXPECT_FALSE(missing->has_value());

    // A FIFO (or a device such as /dev/null given as a log output) is never touched, nor waited for.
    const std::string fifo = dir_ + "/fifo";
    // Under the umask 022 mkfifo makes this 0644, so the chmod that follows is what gives 0666.
    // Nobody has the other end open, so a plain blocking open of the FIFO would hang the test.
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

// The file type bits of a raw st_mode are dropped (0100600 gives "0600"), while the set-uid digit
// stays (04755 gives "4755").
TEST_F(FileModeTest, ModeTextIsFourOctalDigits) {
    EXPECT_EQ(ModeText(0644), "0644");
    EXPECT_EQ(ModeText(0100600), "0600");
    EXPECT_EQ(ModeText(04755), "4755");
}

using Mkdir = std::function<Status(const std::string&)>;

// Both walks keep the same rule for what is in the way; only the modes of what they make differ.
const std::vector<std::pair<const char*, Mkdir>>& walks() {
    // Static, because callers get a reference and loop over it after the call has returned.
    static const std::vector<std::pair<const char*, Mkdir>> w = {
        {"MkdirAll", [](const std::string& d) { return MkdirAll(d, kPrivateDirMode); }},
        {"MkdirAllUmasked", [](const std::string& d) { return MkdirAllUmasked(d, 0777); }},
    };
    return w;
}

// Every case runs against both walks and expects the same outcome and error text. A dangling link
// ends in EEXIST and not ENOTDIR: mkdir finds the name taken, yet there is nothing behind it to
// call a directory or a file.
TEST_F(FileModeTest, MkdirAllHasOneRuleForWhatIsInTheWay) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> setup;
        std::string path;     // below the case's root
        std::string made;     // a directory that must exist afterwards ("" when it fails)
        std::string failure;  // the error, with "<root>" for the case's root
        // Compared only when a failure is expected; the successful cases leave it 0.
        int errnum;
    };
    const std::vector<Case> cases = {
        {"new tree", [](const std::string&) {}, "a/b/c", "a/b/c", "", 0},
        {"trailing slash", [](const std::string&) {}, "a/b/", "a/b", "", 0},
        {"doubled and dotted slashes", [](const std::string&) {}, "a//b/./c", "a/b/c", "", 0},
        {"existing directory", [](const std::string& r) { fs::create_directories(r + "/a/b"); }, "a/b", "a/b", "", 0},
        {"link to a directory on the way",
         [](const std::string& r) {
             // The result is looked for under "real", not "link", because isDir would refuse a
             // path whose last element is a link.
             fs::create_directories(r + "/real");
             fs::create_directory_symlink(r + "/real", r + "/link");
         },
         "link/sub", "real/sub", "", 0},
        {"link to a directory at the end",
         [](const std::string& r) {
             fs::create_directories(r + "/real");
             fs::create_directory_symlink(r + "/real", r + "/link");
         },
         "link", "real", "", 0},
        {"file at the end", [](const std::string& r) { std::ofstream(r + "/f") << "x"; }, "f", "",
         "mkdir <root>/f: not a directory", ENOTDIR},
        {"file on the way", [](const std::string& r) { std::ofstream(r + "/f") << "x"; }, "f/sub/deeper", "",
         "mkdir <root>/f: not a directory", ENOTDIR},
        {"link to a file",
         [](const std::string& r) {
             std::ofstream(r + "/f") << "x";
             // The message must name the link, as the path was written, and not the file it leads
             // to.
             fs::create_symlink(r + "/f", r + "/link");
         },
         "link/sub", "", "mkdir <root>/link: not a directory", ENOTDIR},
        {"dangling link", [](const std::string& r) { fs::create_symlink(r + "/nowhere", r + "/link"); }, "link", "",
         "mkdir <root>/link: file exists", EEXIST},
    };
    // Counts on across both walks, so no two runs share a root: with ten cases the second walk
    // begins at 10. A shared root would hold the leftovers of an earlier setup.
    int n = 0;
    for (const auto& [walkName, walk] : walks()) {
        for (const auto& c : cases) {
            const std::string root = dir_ + "/" + std::to_string(n++);
            fs::create_directories(root);
            c.setup(root);
            auto st = walk(root + "/" + c.path);
            const std::string label = std::string(walkName) + ": " + c.name;
            if (c.failure.empty()) {
                EXPECT_TRUE(st) << label << ": " << st.error().Text();
                EXPECT_TRUE(isDir(root + "/" + c.made)) << label;
            } else {
                std::string want = c.failure;
                // 6 is the length of "<root>". Each failure text has to contain that marker, since
                // replace throws when find returns npos.
                want.replace(want.find("<root>"), 6, root);
                EXPECT_FALSE(st) << label;
                // EXPECT_FALSE doesn't end the test, so an unexpected success must be kept away
                // from error().
                if (!st) {
                    EXPECT_EQ(st.error().Text(), want) << label;
                    EXPECT_EQ(ErrnoOf(st.error()), c.errnum) << label;
                }
            }
        }
    }
}

TEST_F(FileModeTest, MkdirAllUmaskedLeavesTheModesToTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        ::umask(mask);
        const std::string top = dir_ + "/m" + std::to_string(mask);
        ASSERT_TRUE(MkdirAllUmasked(top + "/a/b", 0777)) << mask;
        // Every level gets the same treatment, with no passable parents as in MkdirAll: 0777
        // becomes 0755 under 022, 0700 under 077 and stays 0777 under 0.
        for (const auto& d : {top, top + "/a", top + "/a/b"}) EXPECT_EQ(modeOf(d), 0777 & ~mask) << d;
    }
    ::umask(022);
    // What exists keeps its mode.
    const std::string open = dir_ + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_TRUE(MkdirAllUmasked(open + "/x", 0777));
    EXPECT_EQ(modeOf(open), 0700);
    EXPECT_EQ(modeOf(open + "/x"), 0755);
}

TEST_F(FileModeTest, MkdirAllAcceptsADirectoryMadeMeanwhile) {
    // Threads racing for the same new tree all succeed: a lost race for an element ends in EEXIST, then a directory.
    constexpr int kThreads = 8;
    for (const auto& [walkName, walk] : walks()) {
        for (int round = 0; round < 20; ++round) {
            // A new target for each walk and round, for example "MkdirAll0/a/b/c/d/e"; once the
            // tree exists there is no race left. Five more levels below it give the threads
            // several elements to collide on.
            const std::string target = dir_ + "/" + walkName + std::to_string(round) + "/a/b/c/d/e";
            std::vector<Status> got(kThreads);
            std::vector<std::thread> threads;
            // Each thread writes only its own slot of a vector that is already at full size, so no
            // lock is needed; the results are read after the joins. The index is captured by value
            // because the loop goes on changing it.
            for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = walk(target); });
            for (auto& t : threads) t.join();
            for (const auto& st : got) EXPECT_TRUE(st) << walkName << ": " << st.error().Text();
            EXPECT_TRUE(isDir(target)) << walkName;
        }
    }
}

TEST_F(FileModeTest, ReadFileReadsEveryByte) {
    std::string big(200 * 1024, '\0');
    // 7 is odd, so any 256 bytes in a row hold every byte value once, NUL and newline included; a
    // read that stops at either, or loses a block of another size, shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const std::vector<std::string> contents = {"", "one line\n", big};
    for (size_t i = 0; i < contents.size(); ++i) {
        const std::string p = dir_ + "/f" + std::to_string(i);
        std::ofstream(p, std::ios::binary) << contents[i];
        auto got = ReadFile(p);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, contents[i]) << "content " << i;
    }
}

// A directory can be opened for reading and fails only at the read, so the first word of the
// message differs between the two cases.
TEST_F(FileModeTest, ReadFileNamesTheStepThatFailed) {
    auto missing = ReadFile(dir_ + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/none: no such file or directory");
    EXPECT_TRUE(IsNotExist(missing.error()));

    auto directory = ReadFile(dir_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().Text(), "read " + dir_ + ": is a directory");
    EXPECT_EQ(ErrnoOf(directory.error()), EISDIR);
}

// With the umask at 0 nothing else trims the mode, so 0600 has to come from CreateTemp itself.
TEST_F(FileModeTest, CreateTempMakesANewPrivateFileEachTime) {
    ::umask(0);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        auto tmp = CreateTemp(dir_, "emailctrl");
        ASSERT_TRUE(tmp) << tmp.error().Text();
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the name is not known beforehand.
        EXPECT_EQ(tmp->path.rfind(dir_ + "/emailctrl", 0), 0u) << tmp->path;
        EXPECT_EQ(modeOf(tmp->path), 0600) << tmp->path;
        // Open for writing and reading.
        ASSERT_EQ(::write(tmp->fd, "ab", 2), 2);
        // pread takes its own offset. The write has moved the descriptor's position to 2, where a
        // plain read would find the end of the file.
        char buf[2];
        EXPECT_EQ(::pread(tmp->fd, buf, 2, 0), 2);
        ::close(tmp->fd);
        // The files stay in place, so each new name is chosen while the earlier ones still exist.
        paths.push_back(tmp->path);
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);

    auto missing = CreateTemp(dir_ + "/none", "emailctrl");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text().rfind("open " + dir_ + "/none/emailctrl", 0), 0u) << missing.error().Text();
    EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace sv::base
