/*
 * Runs the statistics loop and the storing of incoming counters. RunCollector prepares the
 * environment, picks the metrics and blocks in Run, which turns each metric's records into a
 * portion for the pusher at every tick. When incoming filtration is enabled, a second thread pops
 * sample lists from a queue shared with the incoming metric and inserts them into the quarantine
 * database. The queue and the metric list are set before the code that reads them starts, because
 * the collector has no lock of its own. Both loops end with the same context.
 */
#include "stat/collector.h"

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "config/config.h"
#include "db/db.h"
#include "models/incoming/config_manager.h"
#include "stat/environment/environment.h"
#include "stat/metric_objects.h"
#include "stat/portion.h"

namespace sv::stat {

const base::Error& ErrIncomingStatIsEmpty() {
    static const base::Error e("incoming stat is empty");
    return e;
}

namespace {

// Guards stateSource(): the start sets it, the collector's task reads it.
base::Mutex& stateMu() {
    // A local static is built on first use, so the source can be set even from another file's
    // static initialiser.
    static base::Mutex mu;
    return mu;
}

IncomingStateSource& stateSource() {
    static IncomingStateSource source;
    return source;
}

base::Result<std::string> managerState() {
    SV_ASSIGN_OR_RETURN(auto cfg, models::incoming::ManagerInstance().GetIncomingConfig());
    return cfg.State;
}

// Row counts of the INSERT texts: powers of two, so that any list is a few statements of a few fixed texts.
constexpr size_t kChunkBits = 13;  // 1 .. 4096 rows
// The largest text has 1 << 12 = 4096 rows and so binds 16384 values; raising kChunkBits to 14
// would give 8192 rows and fail here.
static_assert((size_t{1} << (kChunkBits - 1)) <= kMaxIncomingRowsPerInsert);

// Returns the INSERT for 2^bit rows. The texts are all built at the first call and then shared, so
// bit must be below kChunkBits.
const std::string& insertSQL(size_t bit) {
    static const std::array<std::string, kChunkBits> texts = [] {
        std::array<std::string, kChunkBits> out;
        for (size_t b = 0; b < kChunkBits; ++b) {
            const size_t rows = size_t{1} << b;
            std::string sql = "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ";
            // One row's text is 13 characters, so 14 per row is enough for the loop to append
            // without reallocating.
            sql.reserve(sql.size() + rows * 14);
            for (size_t i = 0; i < rows; ++i) sql += "(?, ?, ?, ?),";
            // Removes the comma after the last row, which SQL would reject.
            sql.pop_back();
            out[b] = std::move(sql);
        }
        return out;
    }();
    return texts[bit];
}

}  // namespace

void SetIncomingStateSource(IncomingStateSource source) {
    base::MutexLock lock(stateMu());
    stateSource() = std::move(source);
}

std::chrono::nanoseconds CollectorInterval(std::chrono::nanoseconds configured) {
    // Zero and negative settings fall in here too, so the ticker gets at least one second.
    if (configured < std::chrono::seconds(1)) return kDefaultPushInterval;
    return configured;
}

base::Status InsertIncomingStat(const base::Context& ctx, db::DB& db,
                                const std::vector<metrics::RspamdIncomingSample>& samples) {
    SV_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx));
    size_t pos = 0;
    while (pos < samples.size()) {
        const size_t left = samples.size() - pos;
        // Takes the largest power of two that still fits: 5000 samples go out as 4096, 512, 256,
        // 128 and 8 rows. At least one sample is left here, so the search ends at bit 0 at the
        // latest.
        size_t bit = kChunkBits - 1;
        while ((size_t{1} << bit) > left) --bit;
        const size_t rows = size_t{1} << bit;
        db::Args args;
        args.reserve(rows * 4);
        for (size_t i = pos; i < pos + rows; ++i) {
            const auto& s = samples[i];
            args.emplace_back(s.Account);
            args.emplace_back(s.DomainName);
            args.emplace_back(s.Reject);
            args.emplace_back(s.NoAction);
        }
        // A failed statement returns before Commit, so the chunks already executed are not
        // committed on their own.
        SV_TRY(tx.Exec(ctx, insertSQL(bit), args));
        pos += rows;
    }
    return tx.Commit();
}

collector::collector(std::chrono::nanoseconds interval, std::unique_ptr<Pusher> pusher, log::Logger logger)
    : interval_(interval), pusher_(std::move(pusher)), logger_(std::move(logger)) {}

void collector::AddMetrics(const std::vector<metrics::Metric*>& m) {
    metrics_.insert(metrics_.end(), m.begin(), m.end());
}

void collector::Run(const base::Context& ctx) {
    logger_.Info("start statistic collector", {log::String("interval", base::DurationString(interval_))});
    base::Ticker ticker(interval_);
    while (ticker.Wait(ctx)) aggregateAndPush();

    logger_.Info("context is done, collector stopped");
    // What was gathered since the last tick.
    aggregateAndPush();
    // Must follow the last collection, whose portions still have to be enqueued.
    pusher_->stop();
    // A fresh context is needed: ctx has already ended and would cut the wait short at once.
    auto [waitCtx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    if (auto st = pusher_->wait(waitCtx); !st) logger_.Error("error waiting for pusher", {log::Err(st.error())});
    cancel();
}

void collector::aggregateAndPush() {
    // A payload has three outcomes: an error, no records, or a list. The first two leave list
    // empty, and the loop moves on to the next metric.
    for (metrics::Metric* m : metrics_) {
        const std::string name = m->Method();
        std::optional<metrics::Records> list;
        if (auto p = m->Payload(); !p) {
            logger_.Error("error getting payload", {log::Err(p.error())});
        } else {
            list = std::move(*p);
        }
        if (list) {
            pusher_->enqueue(MakePortion(name, std::move(*list)));
            logger_.Debug("stat were enqueued", {log::String("metric", name)});
        } else {
            logger_.Debug("nothing to push", {log::String("metric", name)});
        }
    }
}

void collector::SaveStatFromChannel(const base::Context& ctx) {
    while (!ctx.Done()) {
        // Without a queue there is nothing to pop, so the call just blocks until the context ends.
        if (!incomingStatChan_) {
            ctx.Wait();
            break;
        }
        auto list = incomingStatChan_->Pop(ctx);
        if (!list) break;
        // A list that fails to save is logged and not put back; the loop goes on with the next
        // one.
        if (auto st = saveIncomingStat(*list); !st) {
            logger_.Error("error saving stat from channel", {log::Err(st.error())});
        }
    }
    logger_.Info("context is done, stopping SaveStatFromChannel");
}

base::Status collector::saveIncomingStat(const std::vector<metrics::RspamdIncomingSample>& samples) {
    if (samples.empty()) return base::Fail(ErrIncomingStatIsEmpty());
    // Uses the background context so that a stop does not cancel an insert already begun.
    if (auto st = InsertIncomingStat(base::Context::Background(), db::QuarantineDB(), samples); !st) {
        logger_.Error("error inserting incoming stat", {log::Err(st.error())});
        return st;
    }
    logger_.Info("incoming stat saved to database");
    return base::Ok();
}

void RunCollector(const base::Context& ctx) {
    const auto& cfg = config::Instance();
    log::Instance().Info("Starting collector", {log::String("zefaFile", cfg.Environment.ZEFAFile),
                                                log::String("licenseIdFile", cfg.Environment.LicenseFile)});
    // Without the environment no collector is created at all, so the function returns without
    // collecting anything.
    if (auto st = environment::Init(); !st) {
        log::Instance().Error("failed to initialize environment variables", {log::Err(st.error())});
        return;
    }

    collector c(CollectorInterval(cfg.Stat.PushInterval), newHXPusher(cfg.Stat));
    std::vector<metrics::Metric*> list{&RspamdMetric(), &APICallsMetric(), &CleanerMetric()};

    IncomingStateSource source;
    {
        base::MutexLock lock(stateMu());
        // Copied under the lock and called after it is released, so a slow source does not block
        // SetIncomingStateSource.
        source = stateSource();
    }
    if (!source) source = managerState;
    std::jthread saver;  // ends with ctx; joined before the collector goes
    // Read only here: a later change of the state takes effect at the next start.
    if (auto state = source(); !state) {
        log::Instance()
            .With({log::String("component", "collector")})
            .Error("failed to get incoming config while init metrics", {log::Err(state.error())});
    } else if (*state == models::incoming::kStateEnabled) {
        auto queue = std::make_shared<metrics::IncomingStatQueue>(kIncomingStatQueueSize);
        // Set before the saver starts, since that thread reads the pointer without a lock.
        c.SetIncomingStatChan(queue);
        RspamdIncomingMetric().SetStatChan(queue, ctx);
        list.push_back(&RspamdIncomingMetric());
        saver = std::jthread([&c, ctx] { c.SaveStatFromChannel(ctx); });
    }
    c.AddMetrics(list);
    c.Run(ctx);
}

}  // namespace sv::stat
