#pragma once
// The statistics collector (the process "stat"): every push interval it asks each metric kind for its records and
// queues them for the pusher; while incoming filtration is "enabled" it also stores the spam filter's per-account
// incoming counters in the quarantine database.
//
//   stat::RunCollector(rootCtx);   // returns after the stop: one last collection, the pusher stopped and awaited
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/sql.h"
#include "log/log.h"
#include "stat/metrics/metric.h"
#include "stat/metrics/records.h"
#include "stat/metrics/rspamd_stat.h"
#include "stat/pusher.h"

namespace sv::stat {

inline constexpr std::chrono::seconds kDefaultPushInterval{300};
inline constexpr size_t kIncomingStatQueueSize = 1000;
// The most rows one INSERT carries: four bound values each, under SQLite's 32766.
inline constexpr size_t kMaxIncomingRowsPerInsert = 8191;

// "incoming stat is empty"
const base::Error& ErrIncomingStatIsEmpty();

// The state of the server's incoming filtration ("enabled", "disabled", ...), or why it could not be read.
using IncomingStateSource = std::function<base::Result<std::string>()>;
// Replaces where RunCollector reads that state (the process's incoming-filtration manager); an empty one
// restores the manager.
void SetIncomingStateSource(IncomingStateSource source);

// Stat.PushInterval, or 300 seconds when that is below one second.
std::chrono::nanoseconds CollectorInterval(std::chrono::nanoseconds configured);

void RunCollector(const base::Context& ctx);

class collector {
public:
    collector(std::chrono::nanoseconds interval, std::unique_ptr<Pusher> pusher,
              log::Logger logger = log::Instance().With({log::String("component", "collector")}));

    void AddMetrics(const std::vector<metrics::Metric*>& m);
    // Sets the receiving side of the incoming save queue.
    void SetIncomingStatChan(std::shared_ptr<metrics::IncomingStatQueue> queue) {
        incomingStatChan_ = std::move(queue);
    }

    // Collects at every tick until ctx ends; then collects once more, stops the pusher and waits up to 10 s for it.
    void Run(const base::Context& ctx);
    // One collection: every metric is asked, whatever the others did.
    void aggregateAndPush();
    // Stores each list of the incoming save queue until ctx ends.
    void SaveStatFromChannel(const base::Context& ctx);
    // Writes the list into incoming_statistics of the quarantine database, all rows or none.
    [[nodiscard]] base::Status saveIncomingStat(const std::vector<metrics::RspamdIncomingSample>& samples);

private:
    std::chrono::nanoseconds interval_;
    std::unique_ptr<Pusher> pusher_;
    std::shared_ptr<metrics::IncomingStatQueue> incomingStatChan_;
    std::vector<metrics::Metric*> metrics_;
    log::Logger logger_;
};

// Inserts the samples in statements of at most kMaxIncomingRowsPerInsert rows inside one transaction. The
// statements come in a few fixed sizes, so the statement cache holds a handful of texts whatever the lengths.
[[nodiscard]] base::Status InsertIncomingStat(const base::Context& ctx, db::DB& db,
                                              const std::vector<metrics::RspamdIncomingSample>& samples);

}  // namespace sv::stat
