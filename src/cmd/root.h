#pragma once
// The command tree: the root "sv-quarantine", its persistent flags and the commands' registration.
#include <functional>
#include <string>

#include "base/error.h"

namespace CLI {
class App;
}

namespace sv::cmd {

// Values of the root's persistent flags, valid for every command (filled by the parse, read afterwards).
struct PersistentFlags {
    std::string config;   // --config
    std::string envFile;  // --env-file
};
const PersistentFlags& RootFlags();

using Action = std::function<base::Status()>;

// Adds a command under `parent`. Its action runs only after the whole command line has parsed cleanly
// (never for --help or a parse error); an error it returns ends the program with the "Error: " lines and status 1.
// `shortHelp` is shown in the parent's list, `longHelp` (when not empty) on the command's own help.
// Words after the command's flags are accepted and ignored.
CLI::App& AddCommand(CLI::App& parent, const std::string& name, const std::string& shortHelp,
                     const std::string& longHelp, Action action);

}  // namespace sv::cmd
