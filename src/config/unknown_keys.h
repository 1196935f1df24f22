#pragma once
// Keys a configuration file holds that the record does not have. They are ignored, but a misspelt key left silent
// falls back to its zero value (an empty `server.address` listens on every address), so start-up names each one,
// with the nearest known key when one is close enough to be the one meant.
#include <string>
#include <vector>

#include "config/value.h"

namespace sv::config {

struct UnknownKey {
    std::string key;   // as the file holds it, with its section: "server.adress"
    std::string hint;  // the nearest known key, "server.address", or empty when none is close
    bool operator==(const UnknownKey&) const = default;
};

// Every key of the file's settings that names no key of the record, in the file's order. A section the record does
// not have is named by each of its keys ("servr.address"), or by itself when it holds none.
std::vector<UnknownKey> UnknownKeys(const Value& file);

// The variables of an env file that start like an override ("SERVER_") but name no key. Other names are left alone:
// an env file may set any variable of the process environment.
std::vector<UnknownKey> UnknownEnvNames(const std::vector<std::string>& names);

// The known name nearest to `name` among `known`, or empty when none is close: a few edits, fewer for short names,
// or else the same key name in another section ("server.ttlhours" -> "cleaner.ttlhours").
std::string NearestKey(const std::string& name, const std::vector<std::string>& known, char separator);

}  // namespace sv::config
