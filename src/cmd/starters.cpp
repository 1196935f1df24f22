#include "cmd/starters.h"

#include <memory>
#include <utility>

#include "apiserver/api_http_server.h"
#include "base/trusted_dir.h"
#include "base/writeback.h"
#include "cmd/process.h"
#include "cmd/trusted_paths.h"
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "log/log.h"
#include "sentry/sentry.h"

namespace sv::cmd {

void prepareAndRunAPIServer() {
    sentry::WithCapturePanic([] {
        const auto& cfg = config::Instance();
        // Absolute, so that every line about them says where they are.
        const std::string root = base::AbsolutePath(cfg.Storage.RootDir);
        // Held until the process ends: storage roots under one parent share a spool, which one service empties.
        auto spoolLock = controllers::LockSpool(root);
        if (!spoolLock) sentry::Fatal("error initializing email controller", spoolLock.error());
        [[maybe_unused]] static const auto* heldSpoolLock = new base::UniqueFd(std::move(*spoolLock));
        // The spool exists now: checked again, as the root was.
        if (auto st = CheckTrustedStorage(cfg.Storage); !st)
            log::Instance().Fatal(kUntrustedDirMsg, {log::Err(st.error())});
        // Only the service empties the spool: nothing is half-written there while it is down.
        // Stored files start their writeback in small batches, not in the flusher's bursts that stall the commits.
        controllers::ControllerDeps deps;
        deps.writeback = std::make_shared<base::WritebackStarter>(RootContext(), base::WritebackLimits{});
        auto ctrl = controllers::NewDefaultEmailControllerWith(root, /*emptySpool=*/true, std::move(deps));
        if (!ctrl) sentry::Fatal("error initializing email controller", ctrl.error());
        auto srv = apiserver::NewAPIHTTPServer(cfg.Server.APIVersion, cfg.Server.Address, cfg.Server.SocketAddress,
                                               cfg.Server.RspamdToken, *ctrl);
        if (!srv) sentry::Fatal("error initializing API server", srv.error());
        auto served = (*srv)->Run(RootContext());
        // The socket file stays with the service that serves it; this one has touched nothing of it.
        if (!served && served.error().Is(apiserver::ErrSocketInUse())) {
            sentry::Fatal("refusing to take over the socket file", served.error());
        }
        if (!served) MarkRunFailed();
        // The service does not outlive its API, whatever ended it.
        RootCancel()();
    });
}

}  // namespace sv::cmd
