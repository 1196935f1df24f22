/*
 * Turns the environment's choice of process names into running threads. The built table pairs
 * names with starter functions; runProcesses takes the names to run first, the names to leave out
 * second, and the whole table when both are empty. Each branch counts its tasks in the wait group
 * before starting the first, and each thread counts itself out when its function returns, so a
 * caller can wait for them all.
 */
#include "cmd/processes.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "cleaner/cleaner.h"
#include "cmd/process.h"
#include "cmd/starters.h"
#include "cron/manager.h"
#include "log/log.h"
#include "stat/collector.h"
#include "stat/heartbeat.h"
#include "version/version.h"

namespace sv::cmd {

namespace {

// The single place a built process is registered: {"<name>", <starter>}.
ProcessTable builtProcesses() {
    return {
        {"apiServer", prepareAndRunAPIServer},
        {"cleaner", [] { cleaner::PrepareAndRun(RootContext()); }},
        {"stat", [] { stat::RunCollector(RootContext()); }},
        {"heartbeat", [] { stat::RunHeartBeat(RootContext()); }},
        {"aggregation", [] { cron::PrepareAndRunAggregations(RootContext()); }},
    };
}

std::string getenvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

const Process* find(const ProcessTable& table, std::string_view name) {
    for (const auto& p : table) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// The caller has already counted this task in wg.
void start(const Process& p, const std::shared_ptr<base::WaitGroup>& wg) {
    // The thread holds its own copy of the function and a share of the wait group, so it needs
    // neither the table nor the caller's frame. Being detached, it can be waited for only through
    // wg.
    std::thread([run = p.run, wg] {
        run();
        wg->Done();
    }).detach();
}

}  // namespace

const ProcessTable& Processes() {
    // Allocated once and not freed, so the reference stays valid even while static objects are
    // destroyed at exit.
    static const auto* table = new ProcessTable(builtProcesses());
    return *table;
}

ProcessSelection ProcessSelection::FromEnv() {
    return {getenvText("ZQ_PROCESSES_TO_RUN"), getenvText("ZQ_PROCESSES_TO_EXCLUDE")};
}

void runProcesses(const ProcessTable& table, const ProcessSelection& selection,
                  const std::shared_ptr<base::WaitGroup>& wg) {
    auto logger = log::Instance();

    // Matches the whole text only: "none,stat" goes on to the item loop, where "none" is looked up
    // like a process name.
    if (selection.toRun == "none") return;

    if (!selection.toRun.empty()) {
        const auto items = base::Split(selection.toRun, ',');
        // Counted up front, so that a process which ends at once cannot bring the count to zero
        // while others have yet to start.
        wg->Add(static_cast<int64_t>(items.size()));
        for (const auto& item : items) {
            const Process* p = find(table, item);
            // Processes already started for earlier items are left running: the exit ends them.
            if (p == nullptr) logger.Fatal("unknown process", {log::String("process", item)});
            start(*p, wg);
        }
        return;
    }

    if (!selection.toExclude.empty()) {
        const auto excluded = base::Split(selection.toExclude, ',');
        auto isExcluded = [&](const Process& p) {
            return std::find(excluded.begin(), excluded.end(), p.name) != excluded.end();
        };
        // Must use the same test as the loop below, since each counted entry has to produce one
        // Done. With five entries and "stat,heartbeat" excluded, 3 is added and three threads
        // start.
        wg->Add(static_cast<int64_t>(
            std::count_if(table.begin(), table.end(), [&](const Process& p) { return !isExcluded(p); })));
        for (const auto& p : table) {
            if (isExcluded(p)) {
                logger.Info("do not run process", {log::String("process", p.name)});
                continue;
            }
            start(p, wg);
        }
        return;
    }

    wg->Add(static_cast<int64_t>(table.size()));
    for (const auto& p : table) start(p, wg);
    logger.Info("sv-quarantine started", {log::String("version", version::Full())});
}

void runProcesses() { runProcesses(Processes(), ProcessSelection::FromEnv(), ProcessWaitGroup()); }

}  // namespace sv::cmd
