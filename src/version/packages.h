#pragma once
// The installed product's version and components, as its configuration tool reports them.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sv::base::json {
class ObjectWriter;
}

namespace sv::version {

inline constexpr std::string_view kConfigTool = "/usr/sbin/sv-config";
inline constexpr std::chrono::seconds kConfigToolTimeout{30};
inline constexpr std::chrono::hours kRefreshInterval{1};
// The longest answer line read; a longer one ends the reading.
inline constexpr size_t kMaxLine = 64 * 1024;

struct Component {
    std::string Name;
    std::string Version;
    std::string Release;
    bool operator==(const Component&) const = default;
};

struct Sorvan {
    std::string Version;  // "undefined" after a failed load or without a product line; "" before any load
    std::vector<Component> Components;
};

// {"version": ..., "components": [...]}; the components are null when there are none.
void WriteJSON(base::json::ObjectWriter& w, const Component& c);
void WriteJSON(base::json::ObjectWriter& w, const Sorvan& s);

// Runs the configuration tool with one argument and answers its standard output.
using ToolRunner = std::function<base::Result<std::string>(std::string_view arg)>;

// Runs tool with the one argument under a deadline; fails with
// "sv-config <arg> failed with: <cause>, Stdout: <out>, Stderr: <err>".
base::Result<std::string> RunTool(std::string_view tool, std::string_view arg, std::chrono::nanoseconds timeout);
// The real runner: /usr/sbin/sv-config under a 30-second deadline.
base::Result<std::string> RunConfigTool(std::string_view arg);
// Replaces the runner (tests); the previous one is returned.
ToolRunner SetToolRunner(ToolRunner runner);

struct PkgVersionResult {
    std::string version;
    std::vector<Component> components;
    std::optional<base::Error> err;
};
// Reads the answer of "version-packages": what was read before a bad line is kept beside the error.
PkgVersionResult ParseVersionPackages(std::string_view output);
// Runs the tool through runner and reads its answer.
PkgVersionResult PkgVersion(const ToolRunner& runner);

// Where a failed load is reported (error reporting installs itself here when it is set up).
void SetErrorReporter(std::function<void(const base::Error&)> reporter);

// One load: the record takes whatever the load produced; a failure is logged and reported.
void ReloadPkgVersions();
// Loads once, then reloads every interval until ctx ends (in a task of its own, not waited for).
void Init(const base::Context& ctx);
// The refresh loop itself; returns when ctx ends.
void RunRefresh(const base::Context& ctx, std::chrono::nanoseconds interval);

Sorvan SV();
std::string SVVersion();

}  // namespace sv::version
