/*
 * Adds the version subcommand, whose handler prints the full version text as one line on stdout
 * and then reports success.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cmd/commands.h"
#include "cmd/root.h"

namespace sv::cmd {

void AddVersionCommand(CLI::App& root) {
    // Loads no configuration.
    AddCommand(root, "version", "full version of OST Quarantine component", "", [] {
        fmt::print(stdout, "{}\n", version::Full());
        return base::Ok();
    });
}

}  // namespace sv::cmd
