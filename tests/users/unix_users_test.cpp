/*
 * Checks how the user list is built from a passwd table and a login definitions file that sets the
 * lowest uid to list. The tests with fixtures write these files into a scratch directory, or leave
 * them out, call NewUnixUsersList and compare the users kept and the log lines. Items() keeps file
 * order, while GetUsersList() sorts the names. Without a usable UID_MIN line the minimum is 1000.
 */
#include "users/unix_users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "log/capture.h"
#include "log/log.h"

namespace sv::users {
namespace {

using ::testing::HasSubstr;

// root has uid 0, so it shows up in a result just when the minimum has fallen to 0, as in the case
// with the value "abc".
const std::string kSystem = "root:x:0:0:root:/root:/bin/bash\n";

TEST(UnixUsersTest, FixtureTable) {
    // The other fields and colons take 36 bytes, so 65499 filler bytes bring the line to 65535.
    // With its line feed that is 65536, the longest that is still read. One more byte ends the
    // reading there: users before it are kept, later ones are not seen, and nothing is logged.
    const std::string longGecos(65535 - std::string("long:x:3000:3000::/home/long:/bin/sh").size(), 'g');
    const std::string longLine = "long:x:3000:3000:" + longGecos + ":/home/long:/bin/sh";  // 65535 + LF
    ASSERT_EQ(longLine.size(), 65535u);
    struct Case {
        std::string name;
        std::optional<std::string> loginDefs;  // nullopt: no file
        // A wrong field count or an unreadable uid empties the whole list, users already read
        // included. A bad gid does so only when the uid reaches the minimum: with uid 10 the line
        // is skipped, with uid 1000 it empties the list.
        std::string passwd;
        std::vector<std::string> users;  // in file order
        std::string logged;              // a log line that must be there
    };
    // The first UID_MIN line wins, so 500 holds and 700 is ignored; SYS_UID_MIN does not match,
    // but the longer key UID_MINIMUM does. "UID_MIN 500 # note" splits into four fields and is
    // passed over, so the default 1000 drops the user with uid 500. A value that is no number
    // gives 0 instead of the default, which lets root in.
    const std::vector<Case> cases = {
        {"minimum after comments and SYS_UID_MIN",
         "# login.defs\n\nSYS_UID_MIN 201\nUID_MIN 500\nUID_MIN 700\n",
         kSystem + "daemon:x:1:1::/:/bin/false\nold:x:499:499::/home/old:/bin/sh\nfirst:x:500:500::/home/f:/bin/sh\n"
                   "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n",
         {"first", "alice"},
         ""},
        {"four fields give the default",
         "UID_MIN 500 # note\n",
         kSystem + "first:x:500:500::/home/f:/bin/sh\nbob:x:1000:1000::/home/bob:/bin/sh\n",
         {"bob"},
         ""},
        {"a value that is no number gives 0",
         "UID_MIN abc\n",
         kSystem + "bob:x:1000:1000::/home/bob:/bin/sh\n",
         {"root", "bob"},
         R"(error parsin UID_MIN	{"value": "abc", "error": "strconv.Atoi: parsing \"abc\": invalid syntax"})"},
        {"a longer key counts",
         "UID_MINIMUM 5\n",
         kSystem + "five:x:5:5::/:/bin/sh\nfour:x:4:4::/:/bin/sh\n",
         {"five"},
         ""},
        {"a plus sign is read",
         "  UID_MIN\t+600  \n",
         kSystem + "a:x:600:600::/:/bin/sh\nb:x:599:599::/:/bin/sh\n",
         {"a"},
         ""},
        {"no login definitions",
         std::nullopt,
         kSystem + "bob:x:1000:1000::/home/bob:/bin/sh\nsvc:x:999:999::/:/bin/false\n",
         {"bob"},
         "error reading file"},
        {"users in file order",
         "",
         kSystem + "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\nalice:x:1001:1001::/home/a:/bin/sh\n"
                   "bob:x:1000:1000::/home/b:/bin/sh\n",
         {"nobody", "alice", "bob"},
         ""},
        {"one six-field line empties the list",
         "",
         "bob:x:1000:1000::/home/b:/bin/sh\nbad:x:1:1::/bin/sh\nalice:x:1001:1001::/home/a:/bin/sh\n",
         {},
         ""},
        {"an eight-field line empties the list", "", "bob:x:1000:1000::/home/b:/bin/sh:extra\n", {}, ""},
        {"a uid that is no number empties the list", "", "bob:x:1000:1000::/b:/bin/sh\nx:x:abc:1::/:/bin/sh\n", {}, ""},
        {"a bad gid above the minimum empties the list", "", "bob:x:1000:gid::/b:/bin/sh\n", {}, ""},
        {"a bad gid below the minimum is skipped",
         "",
         "sys:x:10:gid::/:/bin/sh\nbob:x:1000:1000::/b:/bin/sh\n",
         {"bob"},
         ""},
        {"comments, blank lines, blanks and CRLF",
         "UID_MIN 1000\r\n",
         "# users\r\n\r\n   \t\n  bob:x:1000:1000::/home/b:/bin/sh  \r\n#alice:x:1001:1001::/a:/bin/sh\n"
         "carol:x:1002:1002::/home/c:/bin/sh",
         {"bob", "carol"},
         ""},
        {"a line of 65535 bytes and its line feed fits",
         "",
         longLine + "\nbob:x:1000:1000::/b:/bin/sh\n",
         {"long", "bob"},
         ""},
        {"a longer line ends the reading silently",
         "",
         "bob:x:1000:1000::/b:/bin/sh\n" + longLine + "g\ncarol:x:1002:1002::/c:/bin/sh\n",
         {"bob"},
         ""},
        {"a last line without line feed of 65536 bytes is too long",
         "",
         "bob:x:1000:1000::/b:/bin/sh\n" + longLine + "g",
         {"bob"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const std::string passwd = dir.File("passwd"), defs = dir.File("login.defs"), logPath = dir.File("log");
        // The temporary stream is destroyed at the end of the statement, which closes the file and
        // writes it out before the list is built.
        std::ofstream(passwd, std::ios::binary) << c.passwd;
        // A missing file differs from an empty one: both give the default minimum, but just the
        // missing one is logged.
        if (c.loginDefs) std::ofstream(defs, std::ios::binary) << *c.loginDefs;
        auto logger = *log::NewLogger("debug", false, {logPath});

        Users users = NewUnixUsersList(passwd, defs, logger);
        std::vector<std::string> names;
        for (const auto& u : users.Items()) names.push_back(u.userName);
        EXPECT_EQ(names, c.users);
        logger.Sync();
        const std::string log = testing::ReadFile(logPath);
        if (c.logged.empty()) {
            // No expected line means no output at all, even at debug level: a list emptied by a
            // malformed line leaves no trace in the log.
            EXPECT_EQ(log, "");
        } else {
            EXPECT_THAT(log, HasSubstr(c.logged));
        }
    }
}

TEST(UnixUsersTest, RecordsAndSortedNames) {
    testing::TempDir dir;
    std::ofstream(dir.File("passwd")) << kSystem << "zed:pw:2000:100:Zed Z,,,:/home/zed:/bin/zsh\n"
                                      << "alice:x:1001:1001::/home/alice:/bin/bash\n"
                                      << "Bob:x:1000:1000::/home/Bob:/bin/sh\n";
    std::ofstream(dir.File("login.defs")) << "UID_MIN 1000\n";
    Users users = NewUnixUsersList(dir.File("passwd"), dir.File("login.defs"));
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users.Items()[0], (uuser{"zed", "pw", 2000, 100, "Zed Z,,,", "/home/zed", "/bin/zsh"}));
    // The sort goes by byte value, so the capital in "Bob" puts it before "alice".
    EXPECT_EQ(users.GetUsersList(), (std::vector<std::string>{"Bob", "alice", "zed"}));
    EXPECT_TRUE(Users().GetUsersList().empty());
}

TEST(UnixUsersTest, MissingUserFile) {
    testing::TempDir dir;
    const std::string logPath = dir.File("log");
    auto logger = *log::NewLogger("debug", false, {logPath});
    Users users = NewUnixUsersList(dir.File("passwd"), dir.File("login.defs"), logger);
    EXPECT_TRUE(users.empty());
    logger.Sync();
    const auto lines = testing::Lines(testing::ReadFile(logPath));
    // Neither file exists. The two lines show the order of reading, login definitions first and
    // the user table second: the first failure does not stop the second read, and the result is an
    // empty list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0],
                HasSubstr("ERROR\terror reading file\t{\"name\": \"" + dir.File("login.defs") +
                          "\", \"error\": \"open " + dir.File("login.defs") + ": no such file or directory\"}"));
    EXPECT_THAT(lines[1], HasSubstr("error reading file\t{\"name\": \"" + dir.File("passwd") + "\""));
}

TEST(UnixUsersTest, SystemFilesByDefault) {
    // This host's own files: root is a system user, so it is never listed.
    Users users = NewUnixUsersList();
    // The host's users are not known here, so the test checks no more than the absence of uid 0;
    // an empty list passes as well.
    for (const auto& u : users.Items()) EXPECT_NE(u.uid, 0);
}

}  // namespace
}  // namespace sv::users
