/*
 * Picks the process-wide limit notifier on the first call, putting the no-op one in place before
 * it looks at the settings. Each early return therefore still leaves a usable notifier, and only
 * the last step replaces it with the socket one.
 */
#include "activitymonitor/init_notifier.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/once.h"
#include "base/os_error.h"
#include "config/config.h"
#include "log/log.h"
#include "notifications/notifier.h"
#include "notifications/sl_notifier.h"
#include "sentry/sentry.h"
#include "stat/metric_objects.h"

namespace sv::activitymonitor {

void InitNotifier(const base::Context& ctx) {
    static base::Once once;
    once.Do([&] {
        notifications::SetLimitNotifier(std::make_shared<notifications::NoOpNotifier>());
        const auto& settings = config::Instance().Notifications;
        if (!settings.Enabled) {
            log::Instance().Info("use NoOpNotifier");
            return;
        }
        // An empty path skips this check and still leads to the socket notifier. For a path that
        // is set, only stat has to succeed; permissions and file type are not examined.
        if (!settings.ScriptPath.empty()) {
            struct stat st {};
            if (::stat(settings.ScriptPath.c_str(), &st) != 0) {
                // errno is read at once, before the reporting calls below can overwrite it.
                auto err = base::PathError("stat", settings.ScriptPath, errno);
                sentry::CaptureException(err);
                log::Instance().Error("failed to stat notification script file, notifications won't be working",
                                      {log::String("path", settings.ScriptPath), log::Err(err)});
                return;
            }
        }
        // A sent batch is one call sample of the API-call metric, like a routed request.
        notifications::SlNotifierOptions opts;
        opts.addSample = [](stat::metrics::APICallSample s) { stat::APICallsMetric().AddSample(std::move(s)); };
        notifications::SetLimitNotifier(notifications::NewSlNotifier(ctx, settings, std::move(opts)));
    });
}

}  // namespace sv::activitymonitor
