/*
 * Answers the client interface without any network: calls are logged, statistics come back empty
 * and learning always succeeds. Only the attachment switch has state, so a value posted through
 * one call is what the next settings request returns, across all holders of the shared instance.
 */
#include "rspamd/memory_client.h"

#include "base/json/writer.h"
#include "base/once.h"
#include "base/thread_annotations.h"

namespace sv::rspamd {

MemoryClient::MemoryClient() : MemoryClient(log::Instance().With({log::String("component", "rspamd.MemoryClient")})) {}

MemoryClient::MemoryClient(log::Logger logger) : logger_(std::move(logger)) {}

base::Result<stat::FilteringSettings> MemoryClient::GetFilteringSettings(const base::Context&) const {
    // The lock covers just the copy; marshalling and logging then work on that copy without
    // holding up other threads.
    stat::FilteringSettings resp;
    {
        base::MutexLock lock(mu_);
        resp = filterSettings_;
    }
    auto json = base::json::Marshal(resp);
    // If marshalling fails, only the log line falls back to an empty object; the caller still gets
    // the settings.
    logger_.Info("GetFilteringSettings", {log::Raw("response", json ? *json : "{}")});
    return resp;
}

base::Result<std::vector<stat::RspamdHistoryResp>> MemoryClient::GetHistory() const {
    logger_.Info("GetHistory");
    return std::vector<stat::RspamdHistoryResp>{};
}

base::Result<std::vector<stat::RspamdIncomingStatResp>> MemoryClient::GetIncomingStats(const base::Context&) const {
    logger_.Info("GetIncomingStats");
    return std::vector<stat::RspamdIncomingStatResp>{};
}

base::Status MemoryClient::LearnHam(const base::Context&, const std::string& fullPath) const {
    logger_.Info("LearnHam", {log::String("fullPath", fullPath)});
    return base::Ok();
}

base::Status MemoryClient::PostExecutableAttachmentsFilteringSettings(const base::Context&, bool allow) const {
    logger_.Info("GetExecutableFileFilteringSettings", {log::Bool("allowWindowsExecutableAttachments", allow)});
    base::MutexLock lock(mu_);
    filterSettings_.AllowWindowsExecutableAttachments = allow;
    return base::Ok();
}

base::Result<stat::StatResetResp> MemoryClient::StatReset() const {
    logger_.Info("StatReset");
    return stat::StatResetResp{};
}

std::shared_ptr<MemoryClient> newMemoryClient() {
    // Once makes simultaneous first callers share one instance, and with it one switch.
    static base::Once once;
    static std::shared_ptr<MemoryClient> instance;
    once.Do([] { instance = std::make_shared<MemoryClient>(); });
    return instance;
}

}  // namespace sv::rspamd
