#include "cmd/release.h"

#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "cmd/init_config.h"
#include "cmd/root.h"

namespace sv::cmd {

namespace {

ReleaseFlags& flags() {
    static auto* f = new ReleaseFlags;
    return *f;
}

}  // namespace

const ReleaseFlags& ReleaseOptions() { return flags(); }

void AddReleaseCommand(CLI::App& root) {
    flags() = {};
    auto& release = AddCommand(root, "release", "bulk release", "bulk release of ALL quarantined emails", [] {
        initConfig(RootFlags().config, RootFlags().envFile);
        return base::Status(base::Fail(base::Error("not built yet")));
    });
    release.add_flag("--dry-run", flags().dryRun, "dry run the release");
    release
        .add_option("--email-direction", flags().emailDirection,
                    "email direction: `out` for outgoing, `in` for incoming")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace sv::cmd
