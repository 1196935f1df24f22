/*
 * Builds the process's configuration from the config file, the env file and the environment, and
 * keeps both the decoded record and the merged settings it came from. The steps run in a fixed
 * order: load the env file, read the config file, merge, decode, warn, store, check. A failure in
 * any step before the store exits, so neither stored value is replaced by a partial load.
 */
#include "cmd/init_config.h"

#include "cmd/build_config.h"
#include "config/config.h"
#include "config/env_file.h"
#include "config/loader.h"
#include "config/unknown_keys.h"
#include "log/log.h"

namespace sv::cmd {
namespace {
// A key the record does not have is ignored; each is named, so that a misspelt one is not mistaken for its default.
void warnUnknown(const config::Value& file, const std::vector<std::string>& envFileNames, const std::string& envFile) {
    auto logger = log::Instance();
    auto hinted = [](log::Fields f, const std::string& hint) {
        // A hint of "Cleaner.Interval" adds the field "did you mean Cleaner.Interval?"; an empty
        // hint adds none.
        if (!hint.empty()) f.push_back(log::String("hint", "did you mean " + hint + "?"));
        return f;
    };
    for (const auto& k : config::UnknownKeys(file))
        logger.Warn("unknown configuration key, ignored", hinted({log::String("key", k.key)}, k.hint));
    for (const auto& k : config::UnknownEnvNames(envFileNames)) {
        logger.Warn("unknown configuration variable in the env file, ignored",
                    hinted({log::String("variable", k.key), log::String("file", envFile)}, k.hint));
    }
}

config::Value& settingsStore() {
    // Built on first use, so a caller that comes before any load gets an empty map.
    static config::Value settings{config::Value::Map{}};
    return settings;
}
}  // namespace

const config::Value& mergedSettings() { return settingsStore(); }

void initConfig(const std::string& configFlag, const std::string& envFileFlag) {
    if (configFlag.empty()) log::PrintFatalAndExit(1, "Config file hasn't been provided");

    log::PrintInfo("loading variables from {}", envFileFlag);
    std::vector<std::string> envFileNames;
    auto loaded = config::LoadEnvFile(envFileFlag, &envFileNames);
    if (!loaded) log::PrintFatalAndExit(2, "failed to read '{}': {}", envFileFlag, loaded.error().Text());
    // A false result means the file is absent, which is no error: start-up goes on without it.
    if (!*loaded) log::PrintInfo("{} isn't exists, skip", envFileFlag);

    log::PrintInfo("read config from {}", configFlag);
    auto file = config::ReadConfigFile(configFlag);
    if (!file) log::PrintFatalAndExit(11, "failed to read config from the dir {}: {}", configFlag, file.error().Text());

    config::Value settings = config::MergeEnv(*file, config::OsEnv);
    auto record = config::Decode(settings);
    if (!record) log::PrintFatalAndExit(12, "failed to init config: {}", record.error().Text());
    // Takes the file's own value, not the merged settings, so variables from the environment are
    // not reported as unknown keys.
    warnUnknown(*file, envFileNames, envFileFlag);
    config::Instance() = std::move(*record);
    settingsStore() = std::move(settings);

    // Must follow the store above, because the checks read config::Instance().
    checkRequired();
}

void checkRequired() {
    auto failed = config::Check(config::Instance());
    if (failed.empty()) return;
    auto logger = log::Instance();
    // Every failed check is logged before the fatal line ends the process, so one start shows them
    // all.
    for (const auto& msg : failed) logger.Error(msg);
    logger.Fatal("wrong config, see error(s) above");
}

}  // namespace sv::cmd
