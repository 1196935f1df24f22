// The directories the service keeps its files under: root's (or its own) all the way up, or refused with the path,
// owner and mode that fail; links only where the link and every directory it leads through pass too.
#include "base/trusted_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::base {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 54321;  // no such user needed: only the owner's number is looked at

// Builds small trees with chosen modes and owners under a temporary directory. The helpers take a
// path relative to top_ and return the absolute one, which the tests pass to CheckTrustedDir and
// look for in its error text.
class TrustedDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the helpers do not run with an empty top_,
        // which would make them work from the file system's root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
        // mkdtemp gives 0700 root's under the sticky /tmp: a trusted start.
        top_ = dir_.Path().string();
    }
    // Missing parents are created too, but mode and owner are set on the last component alone:
    // after Mkdir("home/u", 0755, kOther), home is still root's. The explicit chmod is needed
    // because the umask would strip bits such as the group and world write bits at creation.
    std::string Mkdir(const std::string& rel, mode_t mode, uid_t owner = 0) {
        const std::string p = top_ + "/" + rel;
        fs::create_directories(p);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        return p;
    }
    std::string Link(const std::string& rel, const std::string& target, uid_t owner = 0) {
        const std::string p = top_ + "/" + rel;
        fs::create_symlink(target, p);
        // lchown changes the link itself; chown would follow it and give away the target.
        EXPECT_EQ(::lchown(p.c_str(), owner, owner), 0);
        return p;
    }
    sv::testing::TempDir dir_;
    std::string top_;
};

TEST_F(TrustedDirTest, RootsOwnDirectoriesPass) {
    struct Case {
        // A function, so that a row touches the disk only when its turn comes, under its own
        // trace.
        std::string name;
        std::function<std::string()> make;
    };
    const Case cases[] = {
        {"root's 0755 directories", [&] { return Mkdir("a/b", 0755) + "/q"; }},
        {"a sticky world-writable directory, as /tmp", [&] { return Mkdir("t", 01777) + "/q"; }},
        {"the service's own uid", [&] { return Mkdir("own", 0700) + "/q"; }},
        {"missing components", [&] { return top_ + "/not/yet/made"; }},
        {"a root's link to a root's directory", [&] { return Link("l", Mkdir("real/q", 0700)); }},
        {"a relative root's link",
         [&] {
             Mkdir("rel/target", 0755);
             return Link("rl", "rel/target");
         }},
        {"a link through '..'",
         [&] {
             Mkdir("up/x", 0755);
             // A relative target counts from the directory that holds the link: "../x" in up/x
             // leads back to up/x. That directory must exist before the link can be made in it.
             return Link("up/x/back", "../x") + "/q";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.make();
        SV_EXPECT_OK(CheckTrustedDir("storage root", p, ::geteuid()));
    }
}

TEST_F(TrustedDirTest, AnotherUsersDirectoryOrLinkIsRefusedByName) {
    struct Case {
        std::string name;
        std::function<std::string()> make;
        std::string culprit;  // relative to top_
        // Left empty for the row where a link is at fault; the mode is then not looked for in the
        // text.
        std::string mode;
        std::string owner;
    };
    const Case cases[] = {
        {"a user's directory above", [&] { return Mkdir("home/u", 0755, kOther) + "/q"; }, "home/u", "0755", "54321"},
        {"the root itself a user's", [&] { return Mkdir("mine", 0700, kOther); }, "mine", "0700", "54321"},
        {"group-writable", [&] { return Mkdir("g", 0775) + "/q"; }, "g", "0775", "0"},
        {"world-writable without the sticky bit", [&] { return Mkdir("w", 0777) + "/q"; }, "w", "0777", "0"},
        {"a user's link to a root's directory", [&] { return Link("ul", Mkdir("r2", 0700), kOther); }, "ul", "",
         "54321"},
        {"a root's link into a user's directory",
         [&] {
             // Only sub goes to the other user while hu stays root's, so the error has to name the
             // directory behind the link, not the link that was asked about.
             Mkdir("hu/sub", 0755, kOther);
             return Link("rl", top_ + "/hu/sub");
         },
         "hu/sub", "0755", "54321"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = c.make();
        auto st = CheckTrustedDir("storage root", p, ::geteuid());
        ASSERT_FALSE(st);
        const std::string& text = st.error().Text();
        const std::string culprit = top_ + "/" + c.culprit;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind("storage root " + p, 0), 0u) << text;
        const std::string& owner = c.owner;
        // The message has two forms. If the path asked about is itself at fault, as with "mine"
        // and "ul", the owner follows it directly; otherwise the directory at fault is named in a
        // "which is owned by" clause.
        const bool named = text.find(culprit + ", which is owned by uid " + owner) != std::string::npos ||
                           (culprit == p && text.find(p + " is owned by uid " + owner) != std::string::npos);
        EXPECT_TRUE(named) << text;
        if (!c.mode.empty()) {
            EXPECT_NE(text.find("with mode " + c.mode), std::string::npos) << text;
        }
        // The advice names both commands whichever rule failed: "g" already belongs to root, yet
        // chown is still listed.
        EXPECT_NE(text.find("chown root " + culprit + "; chmod go-w " + culprit), std::string::npos) << text;
    }
}

// A sticky directory others write in passes above a tree, and as a socket's directory, but not as the tree itself.
TEST_F(TrustedDirTest, AStickyDirectoryItselfOnlyWhereAllowed) {
    const std::string t = Mkdir("sticky", 01777);
    SV_EXPECT_OK(CheckTrustedDir("socket directory", t, ::geteuid()));
    // The same directory passes here because it is merely the parent of q; the next call asks
    // about the directory itself and is refused.
    SV_EXPECT_OK(CheckTrustedDir("storage root", t + "/q", ::geteuid(), /*stickyItself=*/false));
    auto st = CheckTrustedDir("storage root", t, ::geteuid(), /*stickyItself=*/false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("storage root " + t + " is owned by uid 0 with mode 1777", 0), 0u)
        << st.error().Text();
    // Through a link, the directory it leads to is the one judged.
    const std::string l = Link("to-sticky", t);
    // The link is root's and passes, so the refusal can only come from the sticky directory it
    // leads to.
    EXPECT_FALSE(CheckTrustedDir("storage root", l, ::geteuid(), /*stickyItself=*/false));
    SV_EXPECT_OK(CheckTrustedDir("socket directory", l, ::geteuid()));
}

TEST_F(TrustedDirTest, ALinkLoopIsAnErrorNotAHang) {
    // Creating a symlink does not look at its target, so a can point to b before b exists. The
    // second link closes the circle.
    const std::string a = Link("a", top_ + "/b");
    Link("b", top_ + "/a");
    auto st = CheckTrustedDir("spool", a, ::geteuid());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("too many levels of symbolic links"), std::string::npos) << st.error().Text();
}

TEST(AbsolutePath, RelativeFromTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(AbsolutePath("var/spool"), std::string(cwd) + "/var/spool");
    // The "." goes but the trailing slash stays; the root below likewise stays "/" and does not
    // become empty.
    EXPECT_EQ(AbsolutePath("./var/q/"), std::string(cwd) + "/var/q/");
    EXPECT_EQ(AbsolutePath("/a//b/./c"), "/a/b/c");
    EXPECT_EQ(AbsolutePath("/a//b/"), "/a/b/");
    EXPECT_EQ(AbsolutePath("/"), "/");
}

}  // namespace
}  // namespace sv::base
