#include <CLI/CLI.hpp>
#include <chrono>

#include "activitymonitor/init_notifier.h"
#include "base/panic.h"
#include "cmd/commands.h"
#include "cmd/db_files.h"
#include "cmd/init_config.h"
#include "cmd/open_files_limit.h"
#include "cmd/process.h"
#include "cmd/processes.h"
#include "cmd/root.h"
#include "cmd/root_lock.h"
#include "cmd/signals.h"
#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "models/account_defaults.h"
#include "models/am/sync/sync.h"
#include "sentry/sentry.h"
#include "sentry/shutdown.h"
#include "version/packages.h"
#include "version/version.h"

namespace sv::cmd {

namespace {

constexpr auto kFinalFlush = std::chrono::seconds(5);

base::Status run() {
    initConfig(RootFlags().config, RootFlags().envFile);
    const auto& cfg = config::Instance();
    RemoveSocketOnSignal(cfg.Server.SocketAddress);

    log::InitLogger(cfg.Logger.Level, cfg.Logger.AddCaller, cfg.Logger.OutputPaths);
    auto logger = log::Instance();
    RaiseOpenFilesLimit(logger);
    KeepLargeBlocksMapped();
    BoundMallocArenas();

    version::Init(RootContext());
    sentry::Init(cfg.Sentry.Enabled, cfg.Sentry.Dsn, cfg.Sentry.Debug, cfg.Sentry.Environment);
    sentry::SetCallback(RootCancel());

    // Before anything is opened: one file for both databases would only fail at the busy timeout.
    if (auto st = CheckDistinctDatabases(cfg.Storage); !st) {
        sentry::CaptureException(st.error());
        sentry::Fatal("failed to init DB connection", st.error());
    }
    // Before anything under the root is touched (the check above only looks): a second service would empty the spool
    // under the first one's stores and write the same databases. Held until the process ends.
    auto rootLock = LockStorageRoot(cfg.Storage.RootDir);
    if (!rootLock) {
        if (rootLock.error().Is(ErrRootInUse())) logger.Fatal(ErrRootInUse().Text(), {log::Err(rootLock.error())});
        // A root that cannot be made or locked cannot hold the databases either.
        sentry::CaptureException(rootLock.error());
        sentry::Fatal("failed to init DB connection", rootLock.error());
    }
    [[maybe_unused]] static const auto* heldRootLock = new base::UniqueFd(std::move(*rootLock));
    if (auto st = db::Init(cfg.Storage); !st) {
        sentry::CaptureException(st.error());
        sentry::Fatal("failed to init DB connection", st.error());
    }

    // The first use loads the cache (and panics when every attempt fails).
    models::CachedAccountDefaults();

    if (auto st = models::am::sync::RemoveInconsistentScriptsStat(RootContext(), false); !st) {
        sentry::CaptureException(st.error());
        sentry::Fatal("sync failed", st.error());
    }

    activitymonitor::InitNotifier(RootContext());

    logger.Info("quarantine is starting", {log::String("version", version::Full())});

    sentry::WithCapturePanic([] { runProcesses(); });

    ProcessWaitGroup()->Wait();
    // Only now: a release or a store that was still running when the stop came has finished its transaction.
    db::Close();

    sentry::Flush(kFinalFlush);
    // A supervisor must not read a failed listener as a clean stop.
    if (RunFailed()) base::Exit(1);
    return base::Ok();
}

}  // namespace

void AddRunCommand(CLI::App& root) {
    AddCommand(root, "run", "quarantine component", "runs quarantine component", run);
}

}  // namespace sv::cmd
