/*
 * Reads the filtration file into a Config and rewrites it when an account is added to or removed
 * from the disabled list. Both changes follow one path: take the lock, read through
 * GetIncomingConfig, stop early if the state is not enabled or the list already fits, then dump
 * the whole Config. GetIncomingConfig takes no lock, which lets the changes call it while holding
 * theirs.
 */
#include "models/incoming/config_manager.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/once.h"
#include "base/os_error.h"
#include "base/replace_file.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "sentry/shutdown.h"

namespace sv::models::incoming {

namespace {

// One change of the file at a time in this process, read to rewrite.
base::Mutex& fileMu() {
    static base::Mutex mu;
    return mu;
}

}  // namespace

base::Result<Config> defaultConfigManager::readConfigFromFile() const {
    auto content = base::ReadFile(configFile_);
    if (!content) {
        return base::Fail(base::Wrap(content.error(), "failed to read file {}", base::Quote(configFile_)));
    }
    Config cfg;
    // Checked before decoding, because empty text is not valid JSON and would otherwise end in the
    // shutdown below.
    if (content->empty()) {
        cfg.State = defaultState_;
        return cfg;
    }
    if (auto st = base::json::Unmarshal(*content, cfg); !st) {
        sentry::Shutdown(fmt::format("unmarshal incoming config failed: {}, content: {}", st.error(), *content));
        return base::Fail(st.error());
    }
    return cfg;
}

base::Result<Config> defaultConfigManager::GetIncomingConfig() {
    auto cfg = readConfigFromFile();
    // Only a missing file becomes the default; other failures, such as denied permission, reach
    // the caller, so an unreadable file is not mistaken for a disabled state.
    if (!cfg && base::IsNotExist(cfg.error())) {
        Config def;
        def.State = defaultState_;
        return def;
    }
    return cfg;
}

base::Status defaultConfigManager::dumpConfigToFile(const Config& cfg) const {
    // Encoding comes before the file is opened, so a failure here leaves the file untouched.
    SV_ASSIGN_OR_RETURN(auto text, base::json::MarshalIndent(cfg));
    auto file = base::FileReplacer::Open(configFile_);
    if (!file) {
        return base::Fail(base::Wrap(file.error(), "failed to open file {}", base::Quote(configFile_)));
    }
    if (auto st = file->Replace(text); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to write to file {}", base::Quote(configFile_)));
    }
    return base::Ok();
}

base::Status defaultConfigManager::DisableAccount(std::string_view accountName) {
    base::MutexLock lock(fileMu());
    auto cfg = GetIncomingConfig();
    if (!cfg) return base::Fail(base::Wrap(cfg.error(), "disable account failed"));
    const log::Fields account = {log::String("account", std::string(accountName))};
    // A missing file reads as the default state, so with "disabled" as default the call ends here
    // with success and never tries to write.
    if (!cfg->IsEnabled()) {
        logger_.Debug("incoming filtration is disabled for server, skip disabling account", account);
        return base::Ok();
    }
    auto& list = cfg->DisabledAccounts;
    // The match is exact and case-sensitive: "Alice" and "alice" are two entries.
    if (std::find(list.begin(), list.end(), accountName) != list.end()) {
        logger_.Debug("account already disabled", account);
        return base::Ok();
    }
    list.emplace_back(accountName);
    return dumpConfigToFile(*cfg);
}

base::Status defaultConfigManager::EnableAccount(std::string_view accountName) {
    base::MutexLock lock(fileMu());
    auto cfg = GetIncomingConfig();
    if (!cfg) return base::Fail(base::Wrap(cfg.error(), "enable account failed"));
    const log::Fields account = {log::String("account", std::string(accountName))};
    if (!cfg->IsEnabled()) {
        logger_.Debug("incoming filtration is disabled for server, skip enabling account", account);
        return base::Ok();
    }
    auto& list = cfg->DisabledAccounts;
    if (std::find(list.begin(), list.end(), accountName) == list.end()) {
        logger_.Debug("account is not disabled, skip file changes", account);
        return base::Ok();
    }
    // Removes every equal entry, so a file that lists a name twice is cleared in one call: alice,
    // bob, alice becomes bob.
    std::erase(list, accountName);
    return dumpConfigToFile(*cfg);
}

std::unique_ptr<defaultConfigManager> NewDefaultConfigManager(std::string path) {
    return std::make_unique<defaultConfigManager>(
        std::move(path), std::string(kStateDisabled),
        log::Instance().With({log::String("component", "incomingConfigMgr")}));
}

ConfigManager& ManagerInstance() {
    static base::Once once;
    static std::unique_ptr<defaultConfigManager> instance;
    once.Do([] { instance = NewDefaultConfigManager(config::Instance().Environment.IncomingConfigFile); });
    return *instance;
}

}  // namespace sv::models::incoming
