#pragma once
// Writing the merged configuration back as a configuration file or an env file.
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/value.h"

namespace sv::config {

// The merged settings for writing: every key the record knows carries the record's value in a form that reads
// back to it (durations as duration text); sections and keys in the record's order, then the others by name.
Value Effective(const Value& settings, const QuarantineConfig& c);

// The text of a file in the format of ext: "yaml"/"yml" and "json" with nested sections and lower-case keys, "env"
// with NAME=value lines in name order (lists joined with ","; values quoted where the env-file reader needs it).
[[nodiscard]] base::Result<std::string> Encode(const Value& effective, std::string_view ext);

// Writes a new file of mode 0600 (it holds tokens) in the target's directory and renames it over the target: what
// stood at the name (a file, also another user's, or a link) is replaced, never written through.
[[nodiscard]] base::Status WriteFile(const std::string& path, std::string_view data);

}  // namespace sv::config
