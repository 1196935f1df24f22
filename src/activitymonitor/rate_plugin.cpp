/*
 * Checks each edge object against its limits for the last hour and reports the object whose limit
 * was the cause, which can be an ancestor. A notification is built from the same answer and sent
 * on the way; whether one goes out has no effect on the reported results.
 */
#include "activitymonitor/rate_plugin.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "sentry/sentry.h"

namespace sv::activitymonitor {

namespace am = models::am;
using am::constants::SoType;

RatePlugin::RatePlugin() : logger_(log::Instance().With({log::String("plugin", "rate")})) {}

// The flag tells Do whether to send the payload; when it is false the payload may be only partly
// filled.
std::pair<notifications::SLInfo, bool> RatePlugin::buildNotificationPayload(const am::BaseSenderObjectAPI& so,
                                                                            const am::RateLimitResult& r) {
    notifications::SLInfo info;
    info.Cause = r.Cause.SoType;
    switch (so.GetType()) {
        case SoType::SenderEmail: {
            const auto* domain = so.GetParent();
            if (domain == nullptr) {
                sentry::CaptureException(base::Errorf("empty parents information for sender email: {}", so.GetName()));
                return {info, false};
            }
            // A white-listed address or domain silences the notification only; Do still adds the
            // result.
            if (so.IsWhitelisted() || domain->IsWhitelisted()) return {info, false};
            const auto* account = domain->GetParent();
            info.Account = account != nullptr ? account->GetName() : std::string();
            // The cause decides whose limit is quoted and how far down the names go. For an
            // account limit of 500, Limit is 500 and Domain and Sender stay unset; for a domain
            // limit, Domain is filled in as well.
            if (r.Cause.SoType == SoType::Account) {
                info.Limit = account != nullptr ? account->GetLimits() : 0;
            } else if (r.Cause.SoType == SoType::Domain) {
                info.Domain = domain->GetName();
                info.Limit = domain->GetLimits();
            } else {
                info.Domain = domain->GetName();
                info.Sender = so.GetName();
                info.Limit = so.GetLimits();
            }
            return {info, true};
        }
        case SoType::Script: {
            // A script hangs directly under its account, with no domain between, and its own name
            // goes into Sender.
            const auto* account = so.GetParent();
            info.Account = account != nullptr ? account->GetName() : std::string();
            if (r.Cause.SoType == SoType::Account) {
                info.Limit = account != nullptr ? account->GetLimits() : 0;
            } else {
                info.Sender = so.GetName();
                info.Limit = so.GetLimits();
            }
            return {info, true};
        }
        default:
            sentry::CaptureException(base::Errorf("failed to build notification payload: wrong sender object type - {}",
                                                  base::Quote(am::constants::String(so.GetType()))));
            return {info, false};
    }
}

base::Result<PluginResults> RatePlugin::Do(const base::Context& ctx, am::EdgeObjects& objects) {
    PluginResults results;
    for (auto& so : objects) {
        auto r = so->RateLimited(ctx, am::periodLastHour);
        // Ends the whole run and drops the results, though notifications for earlier objects have
        // already been handed over.
        if (!r) return base::Fail(r.error());
        if (!r->RateLimited) continue;
        if (auto [info, notify] = buildNotificationPayload(*so, *r); notify) {
            notifications::LimitNotifier()->Notify(std::move(info));
        }
        // Named after the cause, not the object checked, so two addresses stopped by one domain's
        // limit give two results with that domain's name.
        results.push_back({r->Cause.SoName, am::constants::String(r->Cause.SoType), {"rate", 1.0}});
    }
    return results;
}

std::unique_ptr<Plugin> NewRatePlugin() { return std::make_unique<RatePlugin>(); }

}  // namespace sv::activitymonitor
