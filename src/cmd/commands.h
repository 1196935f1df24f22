#pragma once
// The commands this folder adds to the tree (build-config comes with the configuration).
namespace CLI {
class App;
}

namespace sv::cmd {

void AddVersionCommand(CLI::App& root);
void AddRunCommand(CLI::App& root);
void AddReleaseCommand(CLI::App& root);

}  // namespace sv::cmd
