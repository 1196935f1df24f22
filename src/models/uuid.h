#pragma once
#include <string>

namespace sv::models {

// A random version-4 UUID in its 36-character lower-case text form.
std::string NewUUID();

}  // namespace sv::models
