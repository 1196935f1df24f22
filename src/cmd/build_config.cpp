/*
 * Encodes the effective configuration in a chosen format and writes it to a file, as a command
 * with its own flags. The command's action runs the loadConfig callback first, since buildConfig
 * reads the merged settings and the configuration record filled by that load. Failures in
 * buildConfig end the process instead of coming back as a status.
 */
#include "cmd/build_config.h"

#include <CLI/CLI.hpp>

#include "base/path.h"
#include "cmd/init_config.h"
#include "cmd/root.h"
#include "config/config.h"
#include "config/writer.h"
#include "log/log.h"

namespace sv::cmd {

void buildConfig(const std::string& dir, const std::string& name, const std::string& extension) {
    // The match is exact, so "YAML" or ".json" exits with 101 before anything is encoded or
    // written.
    if (extension != "yaml" && extension != "yml" && extension != "json" && extension != "env")
        log::PrintFatalAndExit(101, "'{}' is unsupported extension for the config file\n", extension);

    std::string target = base::JoinPath({dir, name + "." + extension});
    auto text = config::Encode(config::Effective(mergedSettings(), config::Instance()), extension);
    // An encoding error becomes the same kind of status as a write error, so both exit with 111
    // and no file is written without text.
    base::Status written = text ? config::WriteFile(target, *text) : base::Status(base::Fail(text.error()));
    if (!written) log::PrintFatalAndExit(111, "fail to dump config to the dir {}: {}", dir, written.error().Text());
    log::PrintInfo("dump to file: {}", target);
}

void addBuildConfigCommand(CLI::App& root, std::function<void()> loadConfig) {
    struct Flags {
        std::string dir = ".";
        std::string name = "quarantine";
        std::string extension = "json";
    };
    // The action's copy of the pointer keeps the fields alive after this function returns: the
    // options write into them by reference during the parse.
    auto flags = std::make_shared<Flags>();
    auto& cmd = AddCommand(root, "build-config", "",
                           "\nBuild the config and print in to the stdout or dump in the file, \nSupported extensions: "
                           "yaml, yml, json, env\n",
                           [flags, loadConfig = std::move(loadConfig)]() -> base::Status {
                               loadConfig();
                               buildConfig(flags->dir, flags->name, flags->extension);
                               return base::Ok();
                           });
    cmd.add_option("--dir", flags->dir, "name of the directory, where to save file")->capture_default_str();
    cmd.add_option("--name", flags->name, "file name, without file extension, to which save the config")
        ->capture_default_str();
    cmd.add_option("--extension", flags->extension, "to which extension dump the config")->capture_default_str();
}

}  // namespace sv::cmd
