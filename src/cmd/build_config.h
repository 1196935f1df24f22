#pragma once
// The `build-config` command: the merged configuration written back to a file.
#include <string>

#include "config/value.h"

namespace sv::cmd {

// The merged settings (file plus environment) that the last initConfig decoded; empty before.
const config::Value& mergedSettings();

// Writes the merged settings to dir/name.extension (after initConfig); exits 101 or 111 on failure.
void buildConfig(const std::string& dir, const std::string& name, const std::string& extension);

}  // namespace sv::cmd
