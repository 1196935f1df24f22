/*
 * Turns the build's version and date macros into strings created on first call, then formats both
 * together.
 */
#include "version/version.h"

#include <fmt/format.h>

namespace sv::version {

const std::string& Version() {
    static const std::string v = SV_BUILD_VERSION;
    return v;
}

const std::string& Date() {
    static const std::string d = SV_BUILD_DATE;
    return d;
}

std::string Full() { return fmt::format("version={}, date={}", Version(), Date()); }

}  // namespace sv::version
