/*
 * Builds statistics from two queries to the spam filter's client, which each kind obtains on its
 * first collection and then keeps. The first kind turns one set of action counters into a single
 * record. The second flattens accounts and their domains into samples, returns them as one nested
 * list and also offers them to a save queue if one was set. A failed request returns an error in
 * both, and the next Payload asks again.
 */
#include "stat/metrics/rspamd_stat.h"

#include <utility>

#include "base/json/writer.h"
#include "log/log.h"
#include "stat/environment/environment.h"
#include "stat/metrics/list_bound.h"

namespace sv::stat::metrics {

namespace {

base::Error requestError(const base::Error& cause) { return base::Wrap(cause, "failed to build rspamd stat request"); }

// The compact JSON of a record for a log field ("null" when it cannot be encoded).
std::string logJSON(const base::json::Value& v) {
    auto text = base::json::Encode(v);
    return text ? *text : "null";
}

}  // namespace

RspamdStat::RspamdStat(std::string method, ClientSource source)
    : method_(std::move(method)), source_(std::move(source)) {}

base::Result<std::optional<Records>> RspamdStat::Payload() {
    if (!client_) client_ = source_();
    auto resp = client_->StatReset();
    if (!resp) return base::Fail(requestError(resp.error()));
    // With no actions counted there is no record at all, so the uptime is not sent either.
    if (resp->Empty()) return std::nullopt;

    RspamdSample s;
    s.ZQVer = ZQVersion();
    s.CTimestamp = UnixNow();
    s.ServerID = environment::LicenseID();
    s.ZEFA = environment::ZEFA();
    s.AddHeader = resp->Actions.AddHeader;
    s.Greylist = resp->Actions.Greylist;
    s.NoActionint = resp->Actions.NoActionint;
    s.Reject = resp->Actions.Reject;
    s.RewriteSubject = resp->Actions.RewriteSubject;
    s.SoftReject = resp->Actions.SoftReject;
    s.Uptime = resp->Uptime;
    base::json::Value record = base::json::ToValue(s);
    auto logger = log::Instance();
    // The level is checked first so that the record is not encoded for a line nobody will see.
    if (logger.Enabled(log::Level::Debug)) logger.Debug("Stat sample", {log::Raw("sample", logJSON(record))});
    return Records{std::move(record)};
}

RspamdIncomingStat::RspamdIncomingStat(std::string method, ClientSource source)
    : method_(std::move(method)), source_(std::move(source)) {}

// Payload reads both members without a lock, which is why they must be set before collection
// begins. Without a queue the samples are only returned.
RspamdIncomingStat& RspamdIncomingStat::SetStatChan(std::shared_ptr<IncomingStatQueue> queue, base::Context stop) {
    statChan_ = std::move(queue);
    stop_ = std::move(stop);
    return *this;
}

base::Result<std::optional<Records>> RspamdIncomingStat::Payload() {
    if (!client_) client_ = source_();
    // The client's own request limit applies.
    auto resp = client_->GetIncomingStats(base::Context::Background());
    if (!resp) return base::Fail(requestError(resp.error()));

    // The version and identifiers are read once, so all samples of a collection carry the same
    // values even if a refresh happens meanwhile.
    const std::string zqVer = ZQVersion();
    const std::string serverID = environment::LicenseID();
    const std::string zefa = environment::ZEFA();
    std::vector<RspamdIncomingSample> samples;
    samples.reserve(resp->size());
    for (const auto& account : *resp) {
        for (const auto& domain : account.Domains) {
            samples.push_back(RspamdIncomingSample{zqVer, serverID, zefa, account.Account, domain.Domain, domain.Reject,
                                                   domain.NoAction});
        }
    }
    // The JSON copy has to be made before the push, which moves the samples away.
    base::json::Value list = base::json::ToValue(samples);

    auto logger = log::Instance();
    if (!samples.empty() && statChan_) {
        // The count is taken now because the error line needs it after the vector has been moved
        // from.
        const auto count = static_cast<int64_t>(samples.size());
        // Waits for room while the service runs; after the stop nobody takes from the queue any more.
        if (auto st = statChan_->Push(stop_, std::move(samples)); !st) {
            logger.Error("incoming stat queue is full, stat dropped", {log::Int("count", count)});
        }
    }
    if (logger.Enabled(log::Level::Debug)) logger.Debug("Incoming stat sample", {log::Raw("sample", logJSON(list))});
    // The whole list becomes one element: accounts with 2 and 1 domains give one record holding 3
    // samples. It is returned even when the queue refused the samples.
    return Records{std::move(list)};
}

}  // namespace sv::stat::metrics
