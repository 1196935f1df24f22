// The diagnostics text of the record.
#include <gtest/gtest.h>

#include "config/config.h"

namespace sv::config {
namespace {

using namespace std::chrono_literals;

// Checks the text that String gives for a record: the order of the sections, the spelling of the
// values and the masking of secrets. The first test sets three secrets and looks for their absence
// as well as for the mask in their place. The second shows that an unset secret prints as empty,
// so the text still tells a set secret from a missing one.
TEST(String, BlocksInOrderWithSecretsMasked) {
    QuarantineConfig c;
    c.Logger = {"info", true, {"stdout", "a.log"}};
    c.Server.RspamdToken = "rspamd-secret";
    c.Sentry.Dsn = "https://dsn-secret@host/1";
    c.Ostrel.Token = "ostrel-secret";
    c.Cleaner.Interval = 90s;
    c.Cleaner.Factor = 0.9;
    std::string s = c.String();
    for (const char* secret : {"rspamd-secret", "dsn-secret", "ostrel-secret"})
        EXPECT_EQ(s.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(s.starts_with("Logger: \n\tLevel:\"info\" AddCaller:true OutputPaths:[stdout a.log]\nStorage: \n\t"))
        << s;
    EXPECT_NE(s.find("RspamdToken:\"******\""), std::string::npos);
    EXPECT_NE(s.find("Dsn:\"******\""), std::string::npos);
    EXPECT_NE(s.find("Ostrel: \n\tUrl:\"\" Token:\"******\"\n"), std::string::npos);
    EXPECT_NE(s.find("Factor:0.9 Interval:1m30s "), std::string::npos);
    // Section order differs from the declaration order: Sentry, ..., Environment, Runtime last.
    std::vector<std::string> order = {
        "Logger: ",        "Storage: ", "Server: ",   "Cleaner: ",      "Stat: ",        "Sentry: ",
        "Notifications: ", "Ostrel: ",  "Zavozedi: ", "SenderObject: ", "Environment: ", "Runtime: "};
    size_t pos = 0;
    for (const auto& name : order) {
        // The newline in front keeps a section name from matching inside a line, and the search
        // starts at the previous section's place.
        size_t at = s.find("\n" + name, pos == 0 ? 0 : pos);
        // Logger opens the text with no newline before it, so the search above cannot find it.
        if (name == "Logger: ") at = 0;
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GE(at, pos) << name;
        pos = at;
    }
    EXPECT_TRUE(s.ends_with("Runtime: \n\tUseHttpPprof:false UseRouterCache:false\n")) << s;
}

TEST(String, EmptySecretShowsEmpty) {
    QuarantineConfig c;
    EXPECT_NE(c.String().find("RspamdToken:\"\""), std::string::npos);
}

}  // namespace
}  // namespace sv::config
