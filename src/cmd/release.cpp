/*
 * Implements the bulk release command, from its flags to its printed outcome. The action loads
 * configuration, logging and error reporting, checks and opens the databases, runs the release
 * under a fresh root context, and then winds down in a fixed order: cancel, wait, close, flush.
 * The release itself selects the emails of one direction, hands their ids to the controller as one
 * batch and prints a line for each result. The parser writes straight into a flags object shared
 * by the whole file.
 */
#include "cmd/release.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "base/strings.h"
#include "cmd/commands.h"
#include "cmd/db_files.h"
#include "cmd/init_config.h"
#include "cmd/process.h"
#include "cmd/root.h"
#include "cmd/trusted_paths.h"
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "db/db.h"
#include "log/log.h"
#include "models/email_params.h"
#include "sentry/sentry.h"

namespace sv::cmd {

namespace {

constexpr int64_t kReleaseSelectLimit = 10000;
constexpr auto kFlushTimeout = std::chrono::seconds(5);

ReleaseFlags& flags() {
    // The parser keeps references to these fields from registration until the parse, so the object
    // has to outlive AddReleaseCommand.
    static auto* f = new ReleaseFlags;
    return *f;
}

// One output line at a time: a reader of a pipe sees each outcome as it is printed.
void printOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

base::Status release() {
    // There is no default direction: without the flag the text is empty and is refused here,
    // before the controller is made or a query runs.
    const std::string& direction = flags().emailDirection;
    if (direction != "out" && direction != "in") {
        return base::Fail(
            base::Errorf("invalid email direction: {}, select one of: [out, in]", base::Quote(direction)));
    }

    // This command does not take the storage root lock that `run` holds, so a service may be
    // working in the same spool; its files must not be cleared.
    auto ctrl = controllers::NewDefaultEmailController(config::Instance().Storage.RootDir, /*emptySpool=*/false);
    if (!ctrl) return base::Fail(base::Errorf("failed to create controller: {}", ctrl.error()));

    models::EmailParams params;
    params.Limit = kReleaseSelectLimit;
    params.Unlimited = true;
    params.Direction = direction;
    params.WithoutCount = true;
    auto found = params.Select();
    if (!found) return base::Fail(base::Errorf("Error selecting emails: {}", found.error()));
    if (found->Items.empty()) {
        printOut("Quarantine is empty\n");
        return base::Ok();
    }

    std::vector<std::string> ids;
    ids.reserve(found->Items.size());
    for (const auto& e : found->Items) ids.push_back(e.ID);

    // Placed after the select and before the batch call, so a dry run lists the same ids that a
    // real run would pass on.
    if (flags().dryRun) {
        printOut(fmt::format("Dry-Run: releasing email(s) with id(s): {}\n", base::FormatList(ids)));
        return base::Ok();
    }

    // An error here concerns the batch as a whole and becomes the command's error. Trouble with
    // one email arrives in that email's own result instead.
    auto results = (*ctrl)->BatchRelease("root", ids);
    if (!results) return base::Fail(base::Errorf("Release failed: {}\n", results.error()));

    // Held back until the successes are printed, so that the failures stand together at the end,
    // right above the closing message.
    std::vector<std::string> failures;
    for (const auto& r : *results) {
        if (r.Err) {
            failures.push_back(fmt::format("{}\tFAIL\t{}", r.EmailId, *r.Err));
        } else {
            printOut(fmt::format("{}\tSUCCESS\n", r.EmailId));
        }
    }
    for (const auto& line : failures) printOut(line + "\n");
    if (!failures.empty()) {
        printOut("Some email(s) hasn't been released, see info above\n");
    } else {
        printOut(fmt::format("All {} emails have been released, count {}\n", base::Quote(direction), results->size()));
    }
    // Failures of single emails are told by the output alone; the status is still Ok.
    return base::Ok();
}

base::Status releaseAction() {
    initConfig(RootFlags().config, RootFlags().envFile);
    const auto& cfg = config::Instance();
    log::InitLogger(cfg.Logger.Level, cfg.Logger.AddCaller, cfg.Logger.OutputPaths);
    sentry::Init(cfg.Sentry.Enabled, cfg.Sentry.Dsn, cfg.Sentry.Debug, cfg.Sentry.Environment);

    // Before anything under it is opened, as in run.
    auto opened = CheckTrustedStorage(cfg.Storage);
    // Each step runs only if the one before it succeeded, so `opened` ends up with the first error
    // and the databases are not opened after a failed check.
    if (opened) opened = CheckDistinctDatabases(cfg.Storage);
    if (opened) opened = db::Init(cfg.Storage);
    if (!opened) {
        sentry::CaptureException(opened.error());
        return base::Fail(base::Errorf("failed to init DB connection: {}", opened.error()));
    }

    // A signal task of its own beside the one of program start, which keeps watching the first context.
    StartRootContext();
    auto st = release();
    // The cancel has to precede the wait: tasks that run until the root context ends would
    // otherwise keep the wait group occupied. The release status is kept in st, so this wind-down
    // also happens after a failed release.
    RootCancel()();
    ProcessWaitGroup()->Wait();
    // Only now: a message in release still finishes its removal and its release record.
    db::Close();
    sentry::Flush(kFlushTimeout);
    return st;
}

}  // namespace

const ReleaseFlags& ReleaseOptions() { return flags(); }

void AddReleaseCommand(CLI::App& root) {
    // Clears values left from an earlier build of the command tree in the same process. The
    // options below bind to the same object, which is assigned to, not replaced.
    flags() = {};
    auto& release = AddCommand(root, "release", "bulk release", "bulk release of ALL quarantined emails",
                               [] { return releaseAction(); });
    release.add_flag("--dry-run", flags().dryRun, "dry run the release");
    // A repeated option is no error, the last one counts: `--email-direction in --email-direction
    // out` releases outgoing mail.
    release
        .add_option("--email-direction", flags().emailDirection,
                    "email direction: `out` for outgoing, `in` for incoming")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace sv::cmd
