#pragma once
// The two spam-filter kinds. They keep nothing: each collection asks the spam filter's controller. The action
// counters are reset there by every reading ("statreset"), so each record covers the time since the previous one.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "rspamd/client.h"
#include "stat/metrics/metric.h"
#include "stat/metrics/records.h"

namespace sv::stat::metrics {

// Where a kind takes its client on first use (the process-wide one by default).
using ClientSource = std::function<std::shared_ptr<rspamd::Client>()>;

// The incoming save queue: each element is the whole list of one collection.
using IncomingStatQueue = base::BoundedQueue<std::vector<RspamdIncomingSample>>;

class RspamdStat final : public Metric {
public:
    explicit RspamdStat(std::string method = std::string(kRspamdStatMethod), ClientSource source = rspamd::NewClient);

    std::string Method() const override { return method_; }
    // One record of the counters; no list when all six are zero.
    [[nodiscard]] base::Result<std::optional<Records>> Payload() override;

private:
    const std::string method_;
    ClientSource source_;
    std::shared_ptr<rspamd::Client> client_;  // taken on the first Payload; only the collector's task uses it
};

class RspamdIncomingStat final : public Metric {
public:
    explicit RspamdIncomingStat(std::string method = std::string(kRspamdIncomingStatMethod),
                                ClientSource source = rspamd::NewClient);

    std::string Method() const override { return method_; }
    // A list of one element, the list of samples (one per account and domain, in answer order; [] when none).
    // A non-empty list also goes into the save queue: while `stop` is open the send waits for room; once it has
    // ended (also while already waiting), a full queue drops the list with an error line.
    [[nodiscard]] base::Result<std::optional<Records>> Payload() override;

    // Set once, before the first Payload.
    RspamdIncomingStat& SetStatChan(std::shared_ptr<IncomingStatQueue> queue,
                                    base::Context stop = base::Context::Background());

private:
    const std::string method_;
    ClientSource source_;
    std::shared_ptr<rspamd::Client> client_;
    std::shared_ptr<IncomingStatQueue> statChan_;
    base::Context stop_;
};

}  // namespace sv::stat::metrics
