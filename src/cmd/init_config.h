#pragma once
// Loading and checking the configuration record, and the `build-config` command.
#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace sv::cmd {

// Fills config::Instance() from the --config file, the --env-file and the environment, then checkRequired().
// Returns only on success: every failure prints its start-up line and exits (codes 1, 2, 11, 12).
void initConfig(const std::string& configFlag, const std::string& envFileFlag);

// Logs every failed check at error level, then the fatal line and exit 1 when any failed.
void checkRequired();

// Adds `build-config` (--dir, --name, --extension) to root. Its action first calls loadConfig, which must run
// initConfig with the persistent flags' values, then writes the merged configuration (exit 101, 111 on failure).
void addBuildConfigCommand(CLI::App& root, std::function<void()> loadConfig);

}  // namespace sv::cmd
