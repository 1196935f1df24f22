// The Unix socket as the API binds it: in the very directory the caller opened, with its mode set on the socket file
// itself whatever the umask.
#include "apiserver/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::apiserver {
namespace {

int modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// The directory's name swapped after the caller checked and opened it: the socket still lands in the directory
// that was opened, and nothing is made where the name now points.
TEST(ListenUnix, BindsInTheOpenedDirectoryWithItsModeWhateverTheUmask) {
    sv::testing::TempDir dir;
    const std::string checked = dir.File("run");
    std::filesystem::create_directory(checked);
    base::UniqueFd fd(::open(checked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::filesystem::rename(checked, dir.File("moved"));
    std::filesystem::create_directory(checked);  // someone else's now

    const mode_t old = ::umask(077);
    auto l = ListenUnix(checked + "/q.sock", 0666, fd.get());
    ::umask(old);
    SV_ASSERT_OK(l);
    EXPECT_EQ(modeOf(dir.File("moved") + "/q.sock"), 0666);
    EXPECT_TRUE(std::filesystem::is_empty(checked));
    EXPECT_EQ((*l)->Addr(), checked + "/q.sock");
}

TEST(ListenUnix, WithoutADirectoryTheModeIsStillSetOnTheFile) {
    sv::testing::TempDir dir;
    const mode_t old = ::umask(077);
    auto l = ListenUnix(dir.File("a.sock"), 0666);
    ::umask(old);
    SV_ASSERT_OK(l);
    EXPECT_EQ(modeOf(dir.File("a.sock")), 0666);

    auto plain = ListenUnix(dir.File("b.sock"));
    SV_ASSERT_OK(plain);
    EXPECT_NE(modeOf(dir.File("b.sock")), -1);
}

}  // namespace
}  // namespace sv::apiserver
