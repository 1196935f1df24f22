// Keys of a configuration file that the record does not have: each named, with the key most likely meant.
#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include "config/loader.h"
#include "testing/status.h"

namespace sv::config {
namespace {

std::vector<UnknownKey> unknownIn(const std::string& yaml) {
    auto v = ParseYAML(yaml);
    EXPECT_TRUE(v.has_value()) << yaml;
    return v ? UnknownKeys(*v) : std::vector<UnknownKey>{};
}

TEST(UnknownKeysTest, EachUnknownKeyIsNamedWithTheNearestKnownOne) {
    struct Case {
        std::string yaml;
        std::vector<UnknownKey> want;
    };
    const std::vector<Case> cases = {
        // every known key, in any letter case: nothing to say
        {"Server:\n  Address: x\n  SOCKETADDRESS: y\ncleaner:\n  ttlhours: 24\n", {}},
        // a letter left out, one too many, two swapped
        {"server:\n  adress: x\n", {{"server.adress", "server.address"}}},
        {"cleaner:\n  ttlhour: 720\n", {{"cleaner.ttlhour", "cleaner.ttlhours"}}},
        {"server:\n  socketadress: x\n", {{"server.socketadress", "server.socketaddress"}}},
        {"sentry:\n  dns: x\n", {{"sentry.dns", "sentry.dsn"}}},
        {"logger:\n  levle: debug\n", {{"logger.levle", "logger.level"}}},
        // a misspelt section: each of its keys, against the keys it most likely meant
        {"servr:\n  address: x\n  rspamdtoken: t\n",
         {{"servr.address", "server.address"}, {"servr.rspamdtoken", "server.rspamdtoken"}}},
        // the right key in the wrong section, or with no section at all
        {"server:\n  ttlhours: 720\n", {{"server.ttlhours", "cleaner.ttlhours"}}},
        {"ttlhours: 720\n", {{"ttlhours", "cleaner.ttlhours"}}},
        // nothing close: named without a hint
        {"server:\n  x: 1\n", {{"server.x", ""}}},
        {"ostrel:\n  endpoint: x\n", {{"ostrel.endpoint", ""}}},
        {"gadgets:\n", {{"gadgets", ""}}},
        {"gadgets:\n  colour: red\n", {{"gadgets.colour", ""}}},
        // a null value is still a key the file holds
        {"server:\n  adress:\n", {{"server.adress", "server.address"}}},
        // one line per key, in the file's order
        {"server:\n  adress: x\n  address: y\ncleaner:\n  ttlhour: 1\n",
         {{"server.adress", "server.address"}, {"cleaner.ttlhour", "cleaner.ttlhours"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(unknownIn(c.yaml), c.want) << c.yaml;
}

TEST(UnknownKeysTest, AKnownSectionThatIsNoMapIsLeftToTheDecoder) {
    EXPECT_EQ(unknownIn("server: 5\n"), std::vector<UnknownKey>{});
    EXPECT_EQ(unknownIn("server:\n"), std::vector<UnknownKey>{});
}

TEST(UnknownKeysTest, EnvFileNamesThatLookLikeAnOverrideButNameNoKey) {
    const std::vector<std::string> names = {"SERVER_ADRESS", "LOGGER_LEVEL",    "ZQ_PROCESSES_TO_RUN",
                                            "PATH",          "CLEANER_TTLHOUR", "SENTRY_RELEASEX"};
    const std::vector<UnknownKey> want = {
        {"SERVER_ADRESS", "SERVER_ADDRESS"}, {"CLEANER_TTLHOUR", "CLEANER_TTLHOURS"}, {"SENTRY_RELEASEX", ""}};
    EXPECT_EQ(UnknownEnvNames(names), want);
}

}  // namespace
}  // namespace sv::config
