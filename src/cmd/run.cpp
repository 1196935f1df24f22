#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>

#include "activitymonitor/init_notifier.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/trusted_dir.h"
#include "cmd/commands.h"
#include "cmd/db_files.h"
#include "cmd/init_config.h"
#include "cmd/open_files_limit.h"
#include "cmd/process.h"
#include "cmd/processes.h"
#include "cmd/root.h"
#include "cmd/root_lock.h"
#include "cmd/signals.h"
#include "cmd/trusted_paths.h"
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

    // Before anything under them is opened: whoever can rename one of these, or a directory above, can hand the
    // service his own databases, spool or socket.
    if (auto st = CheckTrustedStorage(cfg.Storage); !st) logger.Fatal(kUntrustedDirMsg, {log::Err(st.error())});
    if (auto st = CheckTrustedSocketDir(cfg.Server.SocketAddress); !st) {
        logger.Fatal(kUntrustedDirMsg, {log::Err(st.error())});
    }
    // Absolute from here on, so that every line names where the files are, not where they are relative to.
    auto storage = cfg.Storage;
    storage.RootDir = base::AbsolutePath(storage.RootDir);
    // Before anything is opened: one file for both databases would only fail at the busy timeout.
    if (auto st = CheckDistinctDatabases(storage); !st) {
        sentry::CaptureException(st.error());
        sentry::Fatal("failed to init DB connection", st.error());
    }
    // Before anything under the root is touched (the check above only looks): a second service would empty the spool
    // under the first one's stores and write the same databases. Held until the process ends.
    auto rootLock = LockStorageRoot(storage.RootDir);
    if (!rootLock) {
        if (rootLock.error().Is(ErrRootInUse())) logger.Fatal(ErrRootInUse().Text(), {log::Err(rootLock.error())});
        if (base::ErrnoOf(rootLock.error()) == EROFS) {
            logger.Fatal("storage root is on a read-only file system", {log::Err(rootLock.error())});
        }
        // A root that cannot be made or locked cannot hold the databases either.
        sentry::CaptureException(rootLock.error());
        sentry::Fatal("failed to init DB connection", rootLock.error());
    }
    [[maybe_unused]] static const auto* heldRootLock = new base::UniqueFd(std::move(*rootLock));
    // Again, now that the root exists: a missing directory above it may have been made by someone else meanwhile.
    if (auto st = CheckTrustedStorage(storage); !st) logger.Fatal(kUntrustedDirMsg, {log::Err(st.error())});
    if (auto st = db::Init(storage); !st) {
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
