#include <CLI/CLI.hpp>

#include "cmd/commands.h"
#include "cmd/init_config.h"
#include "cmd/root.h"

namespace sv::cmd {

void AddRunCommand(CLI::App& root) {
    AddCommand(root, "run", "quarantine component", "runs quarantine component", [] {
        initConfig(RootFlags().config, RootFlags().envFile);
        return base::Status(base::Fail(base::Error("not built yet")));
    });
}

}  // namespace sv::cmd
