/*
 * Locks storage roots in temporary directories and checks the lock file's path, mode and content,
 * and the errors for a root that is held or cannot be made. Holding the returned lock keeps the
 * root taken, and resetting it lets the next caller in.
 */
#include "cmd/root_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/capture.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::cmd {
namespace {

using sv::testing::ReadFile;
using sv::testing::TempDir;

// Returns -1 when the path cannot be read, which equals no mode. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// flock locks belong to the open file, so a second lock within one process conflicts as another process's would.
TEST(RootLockTest, OneHolderPerRootNamedByItsPid) {
    TempDir dir;
    // Neither level exists yet, so locking has to create both.
    const std::string root = dir.File("var/quarantine");
    auto first = LockStorageRoot(root);
    SV_ASSERT_OK(first);
    const std::string lock = root + "/.lock";
    EXPECT_EQ(RootLockPath(root), lock);
    EXPECT_EQ(RootLockPath(root + "/"), lock);
    EXPECT_EQ(modeOf(root), 0700);
    EXPECT_EQ(modeOf(lock), 0600);
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");

    // The trailing slash must lead to the same lock file, or two holders could share one root.
    auto second = LockStorageRoot(root + "/");
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(ErrRootInUse()));
    EXPECT_EQ(second.error().Text(),
              lock + " is locked by pid " + std::to_string(::getpid()) + ": one service per storage root");
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");  // the holder's record stays

    // Gives up the lock while the result object lives on; without this the next call would fail
    // like the second one.
    first->reset();
    SV_EXPECT_OK(LockStorageRoot(root));
}

TEST(RootLockTest, AnExistingRootAndLockFileAreTakenAsTheyAre) {
    TempDir dir;
    const std::string root = dir.File("root");
    std::filesystem::create_directories(root);
    // Set explicitly, because the mode of a newly created directory depends on the umask.
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
    // Longer than a pid line, so a record written over it without truncating would leave a tail
    // behind.
    dir.Put("root/.lock", "999999999 from a run that was killed\n");
    ASSERT_EQ(::chmod((root + "/.lock").c_str(), 0644), 0);
    auto held = LockStorageRoot(root);
    SV_ASSERT_OK(held);
    EXPECT_EQ(modeOf(root), 0750);
    // The lock file is narrowed from 0644 to 0600, while the root keeps its own 0750.
    EXPECT_EQ(modeOf(root + "/.lock"), 0600);
    EXPECT_EQ(ReadFile(root + "/.lock"), std::to_string(::getpid()) + "\n");
}

TEST(RootLockTest, ARootThatCannotBeMadeFailsWithItsCause) {
    TempDir dir;
    dir.Put("file", "x");
    // The parent is a regular file, so mkdir fails with ENOTDIR, and the error must not pass for a
    // root in use.
    auto held = LockStorageRoot(dir.File("file/root"));
    ASSERT_FALSE(held.has_value());
    EXPECT_FALSE(held.error().Is(ErrRootInUse()));
    EXPECT_EQ(held.error().Text(), "failed to creat dir tree " + dir.File("file/root") + ": mkdir " + dir.File("file") +
                                       ": not a directory");
}

}  // namespace
}  // namespace sv::cmd
