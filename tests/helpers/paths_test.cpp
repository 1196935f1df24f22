/*
 * Tests how a message identifier is turned into a storage path and which strings are turned away.
 * The first two and the next two characters name the directory levels, so 0f8fad5b-... lands under
 * 0f/8f. The identifier format is also tested on its own, and a plain list lookup closes the file.
 */
#include "helpers/paths.h"

#include <gtest/gtest.h>

#include "testing/status.h"

namespace sv::helpers {
namespace {

constexpr std::string_view kID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(BuildPath, PlacesTheMessageUnderTwoLevels) {
    struct Case {
        std::string root, dir, file;
    };
    const std::string id(kID);
    // The root is normalised: doubled slashes, dots and a trailing slash disappear, and sub/..
    // folds back to /var/q. An empty root gives a relative path, not one that starts at /.
    const Case cases[] = {
        {"/var/q", "/var/q/0f/8f", "/var/q/0f/8f/" + id},
        {"/var/q/", "/var/q/0f/8f", "/var/q/0f/8f/" + id},
        {"/var//q/./", "/var/q/0f/8f", "/var/q/0f/8f/" + id},
        {"/var/q/sub/..", "/var/q/0f/8f", "/var/q/0f/8f/" + id},
        {"rel", "rel/0f/8f", "rel/0f/8f/" + id},
        {"", "0f/8f", "0f/8f/" + id},
    };
    for (const auto& c : cases) {
        auto dir = BuildDirPath(c.root, kID);
        auto file = BuildFilePath(c.root, kID);
        ASSERT_TRUE(dir && file) << c.root;
        EXPECT_EQ(*dir, c.dir) << c.root;
        EXPECT_EQ(*file, c.file) << c.root;
    }
}

// Only the text form of an identifier becomes a path; a longer hash, or one of 36 bytes that climbs out of the tree,
// fails like a short one.
TEST(BuildPath, HashLengthRules) {
    // The entry ending in root/secret/ is exactly 36 bytes long, so a length check alone would let
    // it through. The error speaks of the size even then.
    const std::string bad[] = {
        std::string(kID.substr(0, 35)),
        "",
        std::string(kID) + "x",
        std::string(kID) + "/../../../../etc/shadow",
        "../../../../../../../../root/secret/",
        "0f/../../8f-d9cb-469f-a165-70867728950e",
    };
    for (const auto& h : bad) {
        for (auto r : {BuildDirPath("/var/q", h), BuildFilePath("/var/q", h)}) {
            ASSERT_FALSE(r) << h;
            EXPECT_EQ(r.error().Text(), "wrong hash '" + h + "', should be size of 36");
        }
    }
    // Upper-case hex is accepted and its case kept, so on a case-sensitive file system 0F/8F is a
    // different directory from 0f/8f.
    auto upper = BuildFilePath("/var/q", "0F8FAD5B-D9CB-469F-A165-70867728950E");
    SV_ASSERT_OK(upper);
    EXPECT_EQ(*upper, "/var/q/0F/8F/0F8FAD5B-D9CB-469F-A165-70867728950E");
}

TEST(IsEmailID, OnlyTheTextFormOfAnIdentifier) {
    EXPECT_TRUE(IsEmailID(kID));
    EXPECT_TRUE(IsEmailID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    // Length, dash positions and hex digits all count. The last entry has the right length and
    // dashes and fails on its slash alone.
    const std::string_view bad[] = {
        "",
        "0f8fad5b-d9cb-469f-a165-70867728950",    // 35
        "0f8fad5b-d9cb-469f-a165-70867728950e0",  // 37
        "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hex
        "0f8fad5bd-9cb-469f-a165-70867728950e",   // dash moved
        "../../../../../../../../root/secret/",   // 36 bytes
        "0f8fad5b-d9cb-469f-a165-7086772895/e",
    };
    for (auto s : bad) EXPECT_FALSE(IsEmailID(s)) << s;
}

TEST(SliceContainsString, ExactBytesOnly) {
    const std::vector<std::string> list = {"alice", "Bob", ""};
    EXPECT_TRUE(SliceContainsString(list, "alice"));
    // The empty string is found because the list holds one.
    EXPECT_TRUE(SliceContainsString(list, ""));
    EXPECT_FALSE(SliceContainsString(list, "bob"));
    EXPECT_FALSE(SliceContainsString(list, "alice "));
    EXPECT_FALSE(SliceContainsString({}, "alice"));
}

}  // namespace
}  // namespace sv::helpers
