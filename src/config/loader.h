#pragma once
// Reading, merging and decoding the configuration: file -> settings tree -> environment overrides -> record.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/value.h"

namespace sv::config {

// The settings of a configuration file in the format its extension names exactly ("json", "yaml", "yml";
// "env"/"dotenv" give flat names that match no section). Map keys come back in lower case.
[[nodiscard]] base::Result<Value> ReadConfigFile(const std::string& path);
[[nodiscard]] base::Result<Value> ParseYAML(std::string_view text);
// A configuration file may nest its values this deep; a YAML file's aliases may add this many values to the tree in
// all (an alias stands for a copy of its anchor's value), and an alias inside the value of its own anchor is refused.
inline constexpr size_t kMaxConfigDepth = 64;
inline constexpr size_t kMaxAliasValues = 10000;
[[nodiscard]] base::Result<Value> ParseJSON(std::string_view text);

// The value of an environment variable, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Reads the process environment.
std::optional<std::string> OsEnv(const std::string& name);

// "logger.level" -> "LOGGER_LEVEL".
std::string EnvName(std::string_view path);

// The merged settings: every key the file holds, replaced by its variable when that is set and not empty.
// Keys left without a value (null) are dropped, and so are sections left empty.
Value MergeEnv(const Value& file, const EnvLookup& env);

// Decodes merged settings into a record. Names match in any letter case, unknown keys are ignored, values
// are weakly typed (texts convert to numbers and switches, numbers to texts, a text to a list at ","),
// null leaves a key at zero. All failures are reported together, one line each, naming the key.
[[nodiscard]] base::Result<QuarantineConfig> Decode(const Value& settings);

// Messages of the failed start-up checks, in check order; empty when the record passes.
std::vector<std::string> Check(const QuarantineConfig& c);

}  // namespace sv::config
