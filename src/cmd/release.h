#pragma once
// Flags of the `release` command.
#include <string>

namespace sv::cmd {

struct ReleaseFlags {
    bool dryRun = false;         // --dry-run
    std::string emailDirection;  // --email-direction: "out" or "in"
};
const ReleaseFlags& ReleaseOptions();

}  // namespace sv::cmd
