// Environment overrides: only for keys the file holds, and only by variables that are set and not empty.
#include <gtest/gtest.h>

#include <map>

#include "config/loader.h"
#include "testing/status.h"

namespace sv::config {
namespace {

using namespace std::chrono_literals;

// Runs YAML text through ParseYAML, MergeEnv and Decode and checks which environment values end up
// in the record. The environment is a plain map that envOf turns into an EnvLookup; the lambda
// owns its copy, and a name the map lacks gives nullopt, while a name set to an empty text gives
// that text. The helper load chains the three steps for tests that expect success. The tests of
// decoding errors and of the merged tree call the steps one by one.
EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

QuarantineConfig load(const std::string& yaml, std::map<std::string, std::string> env) {
    auto file = ParseYAML(yaml);
    SV_EXPECT_OK(file);
    auto r = Decode(MergeEnv(*file, envOf(std::move(env))));
    SV_EXPECT_OK(r);
    // After a decoding error the test is already marked as failed; the default record lets the
    // caller's checks run on.
    return r.value_or(QuarantineConfig{});
}

TEST(EnvName, UpperCaseWithUnderscores) {
    EXPECT_EQ(EnvName("logger.level"), "LOGGER_LEVEL");
    EXPECT_EQ(EnvName("environment.zefafile"), "ENVIRONMENT_ZEFAFILE");
}

TEST(MergeEnv, OverridesOnlyKeysTheFileHolds) {
    // Logger is capitalised here and cleaner is not, yet the variables reach both: the file's
    // letter case does not matter.
    const std::string yaml =
        "Logger:\n  Level: info\n  OutputPaths: [stdout]\n"
        "cleaner:\n  interval: 10m\n  ttlhours: 24\n";
    auto c = load(yaml, {{"LOGGER_LEVEL", "warn"},
                         {"LOGGER_ADDCALLER", "true"},  // not in the file: no effect
                         {"LOGGER_OUTPUTPATHS", "stdout,/tmp/q.log"},
                         {"CLEANER_INTERVAL", "90s"},
                         {"CLEANER_TTLHOURS", "48"},
                         {"STORAGE_ROOTDIR", "/nowhere"}});  // whole section missing: no effect
    EXPECT_EQ(c.Logger.Level, "warn");
    EXPECT_FALSE(c.Logger.AddCaller);
    // The comma splits the variable into two items, and the new list replaces the file's [stdout]
    // instead of adding to it.
    EXPECT_EQ(c.Logger.OutputPaths, (std::vector<std::string>{"stdout", "/tmp/q.log"}));
    EXPECT_EQ(c.Cleaner.Interval, 90s);
    EXPECT_EQ(c.Cleaner.TTLHours, 48);
    EXPECT_EQ(c.Storage.RootDir, "");
}

TEST(MergeEnv, EmptyVariableCountsAsUnset) {
    auto c = load("logger: {level: info}\n", {{"LOGGER_LEVEL", ""}});
    EXPECT_EQ(c.Logger.Level, "info");
}

TEST(MergeEnv, KeyWithoutValueTakesTheVariable) {
    // An empty place after the colon and a ~ are both null, and both keys count as held by the
    // file.
    auto c = load("sentry:\n  dsn:\n  environment: ~\n", {{"SENTRY_DSN", "https://k@h/1"}});
    EXPECT_EQ(c.Sentry.Dsn, "https://k@h/1");
    EXPECT_EQ(c.Sentry.Environment, "");
}

TEST(MergeEnv, VariablesAreTextsAndDecodeLikeThem) {
    // Both file values are valid, so the two errors below can come only from the variables.
    auto file = ParseYAML("logger: {addcaller: false}\ncleaner: {interval: 1s}\n");
    SV_ASSERT_OK(file);
    auto bad = Decode(MergeEnv(*file, envOf({{"LOGGER_ADDCALLER", "yes"}, {"CLEANER_INTERVAL", "30000000000"}})));
    ASSERT_FALSE(bad.has_value());
    // Decode gathers both errors into one text and does not stop at the first.
    EXPECT_EQ(bad.error().Text(),
              "2 error(s) decoding:\n\n"
              "* cannot parse 'Logger.AddCaller' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax\n"
              "* error decoding 'Cleaner.Interval': time: missing unit in duration \"30000000000\"");
}

TEST(MergeEnv, DropsKeysWithoutValueAndEmptySections) {
    auto file = ParseYAML("logger: {level: ~, addcaller: true}\nsentry: {dsn: ~}\nstat: {}\nunknown: 1\n");
    SV_ASSERT_OK(file);
    // A null lookup stands for no variables at all, which leaves just the dropping of nulls and
    // empty sections to see.
    Value merged = MergeEnv(*file, nullptr);
    Value want{Value::Map{}};
    Value logger{Value::Map{}};
    logger.Set("addcaller", Value(true));
    want.Set("logger", logger);
    want.Set("unknown", Value(int64_t{1}));
    // Here sentry goes because its one key was null, and stat because it was empty from the start;
    // the unknown key stays.
    EXPECT_EQ(merged, want);
}

}  // namespace
}  // namespace sv::config
