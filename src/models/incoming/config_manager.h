#pragma once
// The manager of the incoming-filtration file: it reads the server-wide state and adds accounts to, or removes
// them from, the list of disabled accounts. The service never sets the state itself, and never creates the file.
//
//   auto& mgr = incoming::ManagerInstance();            // Environment.IncomingConfigFile at the first call
//   auto cfg = mgr.GetIncomingConfig();                 // a missing or empty file reads as "disabled"
//   if (auto st = mgr.DisableAccount("alice"); !st) ... // changes the file only while its state is "enabled"
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"
#include "models/incoming/config.h"

namespace sv::models::incoming {

class ConfigManager {
public:
    virtual ~ConfigManager() = default;
    [[nodiscard]] virtual base::Status DisableAccount(std::string_view accountName) = 0;
    [[nodiscard]] virtual base::Status EnableAccount(std::string_view accountName) = 0;
    [[nodiscard]] virtual base::Result<Config> GetIncomingConfig() = 0;
};

// Every operation reads the file anew. The two changes run their read, change and rewrite under one process-wide
// lock, and the rewrite replaces the file at once (base::FileReplacer), so a failed write leaves it as it was.
class defaultConfigManager final : public ConfigManager {
public:
    defaultConfigManager(std::string configFile, State defaultState, log::Logger logger)
        : defaultState_(std::move(defaultState)), configFile_(std::move(configFile)), logger_(std::move(logger)) {}

    base::Status DisableAccount(std::string_view accountName) override;
    base::Status EnableAccount(std::string_view accountName) override;
    // A file that does not exist reads as the default state. Content that does not decode stops the service
    // (sentry::Shutdown) and fails with the decoding error.
    base::Result<Config> GetIncomingConfig() override;

    const std::string& ConfigFile() const { return configFile_; }

private:
    // "failed to read file %q: %w"; an empty file gives the default state.
    [[nodiscard]] base::Result<Config> readConfigFromFile() const;
    // "failed to open file %q: %w" when the file cannot be opened for writing (it is never created), then
    // "failed to write to file %q: %w".
    [[nodiscard]] base::Status dumpConfigToFile(const Config& cfg) const;

    State defaultState_;
    std::string configFile_;
    log::Logger logger_;
};

// A manager of the file at path with the default state "disabled" and a child of the process logger
// ("component" = "incomingConfigMgr").
std::unique_ptr<defaultConfigManager> NewDefaultConfigManager(std::string path);

// The process's manager, created at the first call from the configuration of that moment; later changes of the
// configuration are not seen.
ConfigManager& ManagerInstance();

}  // namespace sv::models::incoming
