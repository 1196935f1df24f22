/*
 * Checks path handling done on the text alone. CleanPath reduces a path to its shortest equal
 * form, and JoinPath and ParentDir give their results in that same form. The tables pair an input
 * with the exact text expected.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace sv::base {
namespace {

struct CleanCase {
    std::string in;
    std::string want;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) {
    EXPECT_EQ(CleanPath(GetParam().in), GetParam().want);
    EXPECT_EQ(CleanPath(GetParam().want), GetParam().want);  // clean is a fixed point
}

// A ".." removes the element before it. With none left, a relative path keeps it ("a/../../b"
// gives "../b"), while a rooted one drops it ("/../abc" gives "/abc"). Only whole elements count:
// "..x" and "..." are ordinary names.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanPathTest,
    ::testing::Values(
        // already clean
        CleanCase{"", "."}, CleanCase{"abc", "abc"}, CleanCase{"abc/def", "abc/def"}, CleanCase{"a/b/c", "a/b/c"},
        CleanCase{".", "."}, CleanCase{"..", ".."}, CleanCase{"../..", "../.."}, CleanCase{"../../abc", "../../abc"},
        CleanCase{"/abc", "/abc"}, CleanCase{"/", "/"},
        // trailing slashes
        CleanCase{"abc/", "abc"}, CleanCase{"abc/def/", "abc/def"}, CleanCase{"a/b/c/", "a/b/c"}, CleanCase{"./", "."},
        CleanCase{"../", ".."}, CleanCase{"../../", "../.."}, CleanCase{"/abc/", "/abc"}, CleanCase{"/tmp/./", "/tmp"},
        // doubled slashes
        CleanCase{"abc//def//ghi", "abc/def/ghi"}, CleanCase{"//abc", "/abc"}, CleanCase{"///abc", "/abc"},
        CleanCase{"//abc//", "/abc"}, CleanCase{"abc//", "abc"}, CleanCase{"//", "/"},
        // dot
        CleanCase{"abc/./def", "abc/def"}, CleanCase{"/./abc/def", "/abc/def"}, CleanCase{"abc/.", "abc"},
        // dot-dot
        CleanCase{"abc/def/ghi/../jkl", "abc/def/jkl"}, CleanCase{"abc/def/../ghi/../jkl", "abc/jkl"},
        CleanCase{"abc/def/..", "abc"}, CleanCase{"abc/def/../..", "."}, CleanCase{"/abc/def/../..", "/"},
        CleanCase{"abc/def/../../..", ".."}, CleanCase{"/abc/def/../../..", "/"},
        CleanCase{"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, CleanCase{"/..", "/"},
        CleanCase{"/../abc", "/abc"}, CleanCase{"a/../../b", "../b"}, CleanCase{"../a/..", ".."},
        // combinations
        CleanCase{"abc/./../def", "def"}, CleanCase{"abc//./../def", "def"},
        CleanCase{"abc/../../././../def", "../../def"},
        CleanCase{"/var/quarantine/ab/cd/..x", "/var/quarantine/ab/cd/..x"}, CleanCase{"a/.../b", "a/.../b"}));

// Nothing but empty elements gives "", not the "." that CleanPath makes of an empty path. Cleaning
// comes after joining, so "../../x" can climb out of "/a" and ends at "/x".
TEST(JoinPath, SkipsEmptyElementsAndCleans) {
    EXPECT_EQ(JoinPath({"/tmp/./", "out.yml"}), "/tmp/out.yml");
    EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
    EXPECT_EQ(JoinPath({"", ""}), "");
    EXPECT_EQ(JoinPath({"/root", "ab", "cd", "abcd"}), "/root/ab/cd/abcd");
    EXPECT_EQ(JoinPath({"a/", "/b/"}), "a/b");
    EXPECT_EQ(JoinPath({"/a", "../../x"}), "/x");
}

// A trailing slash is itself the last slash, so "a/b/" gives "a/b" and not "a". With no slash
// there is nothing before it, and cleaning turns that into ".".
TEST(ParentDir, IsEverythingBeforeTheLastSlashCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"/run/sv/api.sock", "/run/sv"},
        {"/api.sock", "/"},
        {"api.sock", "."},
        {"", "."},
        {"a/b/", "a/b"},
        {"a//b", "a"},
        {"/a/./b/../c", "/a"},
        {"//x", "/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ParentDir(in), want) << in;
}

}  // namespace
}  // namespace sv::base
