/*
 * Keeps a cached record of the installed version and components, filled from the text output of
 * the configuration tool. Init loads it once and then starts a detached thread that reloads it at
 * each interval. A load runs the tool, parses its colon-separated lines and replaces the record.
 * The record, the runner and the error reporter live in one Store behind one mutex, and readers
 * get copies.
 */
#include "version/packages.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "base/json/writer.h"
#include "base/run_command.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "log/log.h"

namespace sv::version {

namespace {

// The refresh task writes the record, any thread reads it.
struct Store {
    base::Mutex mu;
    Sorvan record GUARDED_BY(mu);
    ToolRunner runner GUARDED_BY(mu) = RunConfigTool;
    std::function<void(const base::Error&)> reporter GUARDED_BY(mu);
};

// Never destroyed: the refresh task may still run at exit.
Store& store() {
    static auto* s = new Store();
    return *s;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    // Runs while pos is at most the size, so a trailing colon ends the scan cleanly. Empty pieces
    // are left out: "a::b" gives two fields, and so fails the three-field check in
    // ParseVersionPackages.
    while (pos <= line.size()) {
        size_t c = line.find(':', pos);
        if (c == std::string_view::npos) c = line.size();
        if (c > pos) fields.push_back(line.substr(pos, c - pos));
        pos = c + 1;
    }
    return fields;
}

}  // namespace

void WriteJSON(base::json::ObjectWriter& w, const Component& c) {
    w.Field("name", c.Name).Field("version", c.Version).Field("release", c.Release);
}

void WriteJSON(base::json::ObjectWriter& w, const Sorvan& s) {
    w.Field("version", s.Version).NullIfEmpty("components", s.Components);
}

base::Result<std::string> RunConfigTool(std::string_view arg) { return RunTool(kConfigTool, arg, kConfigToolTimeout); }

base::Result<std::string> RunTool(std::string_view tool, std::string_view arg, std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    base::CommandResult r = base::RunCommand(ctx, base::Command{{std::string(tool), std::string(arg)}, "", {}});
    cancel();
    if (r.ok()) return std::move(r.out);
    return base::Fail(
        base::Wrapf(*r.error, "sv-config {} failed with: {}, Stdout: {}, Stderr: {}", arg, *r.error, r.out, r.err));
}

ToolRunner SetToolRunner(ToolRunner runner) {
    auto& s = store();
    base::MutexLock lock(s.mu);
    // A reload already under way keeps the runner it copied; the new one serves the next load.
    return std::exchange(s.runner, std::move(runner));
}

PkgVersionResult ParseVersionPackages(std::string_view output) {
    PkgVersionResult r;
    // Stays in place unless a product line is found, even when other components were read.
    r.version = "undefined";
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        if (line.size() > kMaxLine) break;  // the rest is not read, and that is no error
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto fields = splitFields(line);
        if (fields.size() != 3) {
            r.err = base::Errorf("failed to parse version-packages output line: {}", line);
            return r;
        }
        Component c{std::string(fields[0]), std::string(fields[1]), std::string(fields[2])};
        // Version 8.0.30 with release 22.el8 gives "8.0.30-22". A release without a dot adds
        // nothing, and a later line of this name replaces the result of an earlier one.
        if (c.Name == "sorvan") {
            r.version = c.Version;
            if (auto dot = c.Release.find('.'); dot != std::string::npos) {
                r.version += "-" + c.Release.substr(0, dot);
            }
        }
        r.components.push_back(std::move(c));
    }
    return r;
}

PkgVersionResult PkgVersion(const ToolRunner& runner) {
    auto out = runner("version-packages");
    if (!out) {
        PkgVersionResult r;
        r.version = "undefined";
        r.err = out.error();
        return r;
    }
    return ParseVersionPackages(*out);
}

void SetErrorReporter(std::function<void(const base::Error&)> reporter) {
    auto& s = store();
    base::MutexLock lock(s.mu);
    s.reporter = std::move(reporter);
}

void ReloadPkgVersions() {
    auto& s = store();
    ToolRunner runner;
    std::function<void(const base::Error&)> reporter;
    {
        // Only the copying happens under the lock. The tool may take up to its 30-second deadline,
        // during which readers would be blocked, and a reporter that calls SV would deadlock if mu
        // were still held.
        base::MutexLock lock(s.mu);
        runner = s.runner;
        reporter = s.reporter;
    }
    PkgVersionResult r = PkgVersion(runner);
    if (r.err) {
        log::Instance().Error("failed to build Sorvan", {log::Err(*r.err)});
        if (reporter) reporter(base::Wrap(*r.err, "failed to build Sorvan"));
    }
    base::MutexLock lock(s.mu);
    // Replaced whole, even after a failure: when the tool cannot be run, "undefined" and an empty
    // list take the place of a good earlier record.
    s.record = Sorvan{std::move(r.version), std::move(r.components)};
}

void RunRefresh(const base::Context& ctx, std::chrono::nanoseconds interval) {
    // The loop waits before it loads, so the first reload comes one interval after the start; Init
    // does the load before that.
    base::Ticker ticker(interval);
    while (ticker.Wait(ctx)) ReloadPkgVersions();
}

void Init(const base::Context& ctx) {
    // Runs on the caller's thread, so the record is filled when Init returns, at the price of
    // waiting for the tool.
    ReloadPkgVersions();
    // The context is captured by value because the thread may outlive the caller's own object.
    std::thread([ctx] { RunRefresh(ctx, kRefreshInterval); }).detach();
}

Sorvan SV() {
    auto& s = store();
    base::MutexLock lock(s.mu);
    // The copy is made before the lock is released, so the version and the components come from
    // the same load.
    return s.record;
}

std::string SVVersion() {
    auto& s = store();
    base::MutexLock lock(s.mu);
    return s.record.Version;
}

}  // namespace sv::version
