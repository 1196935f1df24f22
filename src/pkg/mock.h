#pragma once
// The build-time switch that replaces the mail transfer agent, the spam-filter client and the user lookup.
#include <string_view>

namespace sv::pkg {

// True exactly when the build setting is "yes" (a release build leaves it empty).
bool WithMock();
// The rule itself, for any setting text.
bool MockEnabled(std::string_view setting);

}  // namespace sv::pkg
