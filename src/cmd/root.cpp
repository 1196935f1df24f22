#include "cmd/root.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/init_config.h"
#include "cmd/process.h"
#include "cmd/signals.h"
#include "models/am/init.h"

namespace sv::cmd {

namespace {

struct Registry {
    PersistentFlags flags;
    std::map<const CLI::App*, Action> actions;
    std::map<const CLI::App*, std::string> longHelp;
};

// Never destroyed: tasks still running at exit may read the flags.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// A command's own help shows its long text where it has one, its list entry the short one.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_description(const CLI::App* app) const override {
        const auto& longHelp = registry().longHelp;
        if (auto it = longHelp.find(app); it != longHelp.end()) return it->second + "\n";
        return CLI::Formatter::make_description(app);
    }

    // A command's help also lists the persistent flags it inherits.
    std::string make_footer(const CLI::App* app) const override {
        std::string out = CLI::Formatter::make_footer(app);
        if (app->get_parent() == nullptr) return out;
        const CLI::App* root = app;
        while (root->get_parent() != nullptr) root = root->get_parent();
        const CLI::Option* rootHelp = root->get_help_ptr();
        std::vector<const CLI::Option*> inherited =
            root->get_options([rootHelp](const CLI::Option* o) { return o != rootHelp; });
        if (inherited.empty()) return out;
        return out + make_group("Global flags", false, inherited);
    }
};

// The help text of one command itself (App::help would hand over to a parsed subcommand).
std::string helpOf(const CLI::App& app) {
    std::string path = app.get_name();
    for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
    return app.get_formatter()->make_help(&app, path, CLI::AppFormatMode::Normal);
}

const CLI::App* findCommand(const CLI::App& parent, const std::string& name) {
    for (const CLI::App* sub : parent.get_subcommands({})) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

void addHelpCommand(CLI::App& root) {
    auto topics = std::make_shared<std::vector<std::string>>();
    auto& help = AddCommand(root, "help", "Help about any command",
                            "Help provides help for any command in the application.\n"
                            "Simply type sv-quarantine help [path to command] for full details.",
                            [&root, topics]() -> base::Status {
                                const CLI::App* target = &root;
                                for (const auto& t : *topics) {
                                    const CLI::App* next = findCommand(*target, t);
                                    if (next == nullptr) {
                                        std::cout << "Unknown help topic [`" << t << "`]\n";
                                        target = &root;
                                        break;
                                    }
                                    target = next;
                                }
                                std::cout << helpOf(*target);
                                return base::Ok();
                            });
    // The topic words replace the ignored extras of AddCommand.
    help.remove_option(help.get_option("args"));
    help.add_option("topic", *topics)->group("");
}

}  // namespace

const PersistentFlags& RootFlags() { return registry().flags; }

CLI::App& AddCommand(CLI::App& parent, const std::string& name, const std::string& shortHelp,
                     const std::string& longHelp, Action action) {
    CLI::App* cmd = parent.add_subcommand(name, shortHelp);
    // Extra words after a command are accepted; unknown flags still fail.
    cmd->add_option_function<std::vector<std::string>>("args", [](const std::vector<std::string>&) {})->group("");
    auto& r = registry();
    r.actions[cmd] = std::move(action);
    if (!longHelp.empty()) r.longHelp[cmd] = longHelp;
    return *cmd;
}

int Execute(int argc, char** argv) {
    IgnoreSIGPIPE();
    // Package set-up that every command gets, before the tree is even built.
    models::am::Init();

    auto& r = registry();
    r.actions.clear();
    r.longHelp.clear();
    r.flags = {};

    CLI::App root{"ostvale quarantine component", "sv-quarantine"};
    root.formatter(std::make_shared<HelpFormatter>());
    // Root flags are persistent: they may also follow the command.
    root.fallthrough();
    // One command per line: a command's name after another command is one of its extra words.
    root.require_subcommand(0, 1);
    root.add_option("--config", r.flags.config, "path to the config file")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    root.add_option("--env-file", r.flags.envFile,
                    "path to the env file, which contains values to override corresponding ones from the config file")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    addBuildConfigCommand(root, [] { initConfig(RootFlags().config, RootFlags().envFile); });
    AddReleaseCommand(root);
    AddRunCommand(root);
    AddVersionCommand(root);
    addHelpCommand(root);

    StartRootContext();

    try {
        root.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The parser's own codes are not ours: help is 0, every parse error 1.
        return root.exit(e, std::cout, std::cerr) == 0 ? 0 : 1;
    }

    const auto chosen = root.get_subcommands();
    if (chosen.empty()) {
        std::cout << helpOf(root);
        return 0;
    }
    CLI::App* cmd = chosen.front();
    const auto it = r.actions.find(cmd);
    if (it == r.actions.end() || !it->second) return 0;
    const auto status = it->second();
    if (!status) {
        const std::string& text = status.error().Text();
        std::cout.flush();
        std::fflush(stdout);
        std::cerr << "Error: " << text << "\n" << helpOf(*cmd) << "Error: " << text << "\n";
        return 1;
    }
    return 0;
}

}  // namespace sv::cmd
