#pragma once
// The service's named processes and their selection by ZQ_PROCESSES_TO_RUN / ZQ_PROCESSES_TO_EXCLUDE.
//
//   runProcesses();   // the built table, the environment, the process wait group
//
// Each process runs in a task of its own; the wait group is added to (by the number that will start) before the
// first task starts, and each task leaves it once when its process returns.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/waitgroup.h"

namespace sv::cmd {

// One named process: its body runs until the process ends (normally when the root context ends).
struct Process {
    std::string name;
    std::function<void()> run;
};
using ProcessTable = std::vector<Process>;

// The processes that are built, in start order. "All processes" means all of this table.
const ProcessTable& Processes();

// What the selection reads of the environment; an empty text counts as unset.
struct ProcessSelection {
    std::string toRun;      // ZQ_PROCESSES_TO_RUN
    std::string toExclude;  // ZQ_PROCESSES_TO_EXCLUDE

    static ProcessSelection FromEnv();
};

// Selects and starts processes of table:
//   toRun "none": nothing; toRun otherwise set: each comma-separated item in order (no trimming, empty items kept,
//   a name twice starts twice), an item the table lacks logs "unknown process" at fatal level and exits 1;
//   toExclude set: every entry not named ("do not run process" for each one named; unknown items ignored);
//   neither: every entry, then "sv-quarantine started".
void runProcesses(const ProcessTable& table, const ProcessSelection& selection,
                  const std::shared_ptr<base::WaitGroup>& wg);
// The same on Processes(), the environment and ProcessWaitGroup().
void runProcesses();

}  // namespace sv::cmd
