/*
 * Submits a message by running the MTA once per call. SendEmail opens the message file, builds the
 * argument list with SendArgs, feeds the file to the child's standard input and waits under the
 * object's own timeout. Failure to open the file and failure of the command both come back as
 * wrapped errors, the latter with the child's error output.
 */
#include "exim/default_exim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>

#include "base/context.h"
#include "base/os_error.h"
#include "base/run_command.h"
#include "base/unique_fd.h"

namespace sv::exim {

std::vector<std::string> SendArgs(const std::string& sender, const std::vector<std::string>& recipients) {
    // "-oi" keeps a line holding a single dot from ending the message early.
    std::vector<std::string> args = {"-bm", "-oep", "-oi", "-oMr", "spam-scanner", "-f"};
    // An empty sender becomes "<>", the null envelope sender, so "-f" still has a value.
    args.push_back(sender.empty() ? "<>" : sender);
    args.push_back("--");
    args.insert(args.end(), recipients.begin(), recipients.end());
    return args;
}

defaultExim::defaultExim(std::string eximPath)
    : defaultExim(std::move(eximPath), log::Instance().With({log::String("component", "defaultExim")})) {}

defaultExim::defaultExim(std::string eximPath, log::Logger logger, std::chrono::milliseconds timeout)
    : eximPath_(std::move(eximPath)), logger_(std::move(logger)), timeout_(timeout) {}

base::Status defaultExim::SendEmail(const std::string& filePath, const std::string& sender,
                                    const std::vector<std::string>& recipients) const {
    // The descriptor has to stay open while the command runs, because the child's input path
    // refers to it by number.
    base::UniqueFd file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        auto cause = base::PathError("open", filePath, errno);
        return base::Fail(base::Wrap(cause, "failed to open file {}", filePath));
    }

    base::Command cmd;
    cmd.argv.push_back(eximPath_);
    auto args = SendArgs(sender, recipients);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // The opened file itself, read from its start, whatever happens to the path meanwhile.
    cmd.stdinPath = fmt::format("/proc/self/fd/{}", file.get());

    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout_);
    // The blanks join the arguments for the log line only; the command gets them as separate
    // elements.
    logger_.Debug("command to execute", {log::String("cmd", fmt::format("{}", fmt::join(cmd.argv, " ")))});
    base::CommandResult res = base::RunCommand(ctx, cmd);
    cancel();
    if (!res.ok()) {
        return base::Fail(base::Wrapf(*res.error, "error running exim command: {}, stdErr: {}", *res.error, res.err));
    }
    return base::Ok();
}

}  // namespace sv::exim
