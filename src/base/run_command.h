#pragma once
// Runs a program (no shell) with standard input from a file and both outputs captured, under a context:
// when the context ends the child is killed with SIGKILL.
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sv::base {

struct Command {
    // argv[0] is the program: a path, or a bare name looked up in $PATH.
    std::vector<std::string> argv{};
    // Standard input is this file; empty: /dev/null.
    std::string stdinPath{};
    // The environment ("NAME=value" entries); nullopt: the service's own.
    std::optional<std::vector<std::string>> env{};
};

struct CommandResult {
    std::string out{};  // everything the child wrote to standard output
    std::string err{};  // everything it wrote to standard error
    // The exit status; -1 when the program did not start or a signal ended it.
    int exitCode = -1;
    // nullopt for exit status 0. Otherwise one of:
    //   "exit status N";
    //   "signal: killed" (its cause is the context's error when the context ended it), "signal: terminated", ...;
    //   `fork/exec /usr/sbin/x: no such file or directory` (the start failed; cause Errno(...));
    //   `exec: "x": executable file not found in $PATH`;
    //   `open /path: no such file or directory` (the standard input file).
    std::optional<Error> error{};

    bool ok() const { return !error.has_value(); }
    Status status() const { return error ? Status(Fail(*error)) : Ok(); }
};

// Waits for the child to end and for its outputs (the part written before it ended: a grandchild that keeps the
// pipes open does not hold the call up).
[[nodiscard]] CommandResult RunCommand(const Context& ctx, const Command& cmd);

// The signal's name as exit texts print it ("killed", "terminated", "hangup", ...; "signal N" otherwise).
std::string SignalName(int sig);

}  // namespace sv::base
