#pragma once
// The socket notifier: exceeded limits gathered into a batch (one per key) and sent once per interval to the local
// notifier daemon, one JSON document per connection, with retries.
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/waitgroup.h"
#include "config/config.h"
#include "log/log.h"
#include "notifications/notifier.h"
#include "stat/metrics/api_call_sample.h"

namespace sv::notifications {

inline constexpr const char* kDefaultSocketPath = "/var/run/sorvan/sv-notifier.sock";
inline constexpr std::chrono::minutes kDefaultInterval{45};
inline constexpr size_t kQueueCapacity = 100;

// The pending records, one per key, in arrival order. The batching task adds what the queue gives, the worker
// drains them every interval; `mu_` guards both members.
class batch {
public:
    // Drops a record whose key is pending already: the first one's values win.
    void add(const SLInfo& info);
    // The pending records; the batch is empty afterwards and every key may come again.
    std::vector<SLInfo> drain();

private:
    base::Mutex mu_;
    std::vector<std::unique_ptr<SLInfo>> data_ GUARDED_BY(mu_);
    std::set<std::string> keys_ GUARDED_BY(mu_);
};

struct slPayload {
    std::string Subject;
    std::vector<SLInfo> Limits;
    // {"message_type":"SVLimit","params":{"subject":...,"limits":[{"account","domain","sender","limit"}...]}}
    [[nodiscard]] base::Result<std::string> String() const;
};

// What tests replace; the defaults are the service's.
struct SlNotifierOptions {
    std::chrono::nanoseconds retryPause = std::chrono::seconds(5);
    std::chrono::nanoseconds ioTimeout = std::chrono::seconds(5);  // the connect and the write, each
    std::function<void(stat::metrics::APICallSample)> addSample;   // none: samples are dropped
    bool batching = true;  // false: nothing takes records out of the queue, so it fills up
};

class slNotifier final : public Notifier {
public:
    struct State;
    // Waits while the queue is full; drops the record once ctx has ended.
    void Notify(SLInfo info) override;

    const std::string& SocketPath() const { return state_->socketPath; }
    std::chrono::nanoseconds Interval() const { return state_->interval; }
    // Waits for the watcher, the worker and the batching task to end (they end with the context). Tests only: the
    // service never joins them.
    void WaitForTesting() const { state_->tasks.Wait(); }
    State& StateForTesting() const { return *state_; }

    struct State : std::enable_shared_from_this<State> {
        std::string socketPath;
        std::chrono::nanoseconds interval{};
        base::BoundedQueue<SLInfo> inChan{kQueueCapacity};
        notifications::batch batch;
        base::Context ctx = base::Context::Background();
        log::Logger logger = log::Instance();
        SlNotifierOptions opts;
        base::WaitGroup tasks;

        void worker();
        [[nodiscard]] base::Status notifyWithRetries(const std::string& subject, const std::vector<SLInfo>& limits);
        [[nodiscard]] base::Status notify(const std::string& subject, const std::vector<SLInfo>& limits);
    };

private:
    friend std::shared_ptr<slNotifier> NewSlNotifier(const base::Context&, const config::NotificationsConfig&,
                                                     SlNotifierOptions);
    std::shared_ptr<State> state_;
};

// Starts the watcher and the worker (detached: they hold the state, and nothing waits for them on the way out).
// An empty socket path becomes kDefaultSocketPath, an interval below 1 ms kDefaultInterval.
std::shared_ptr<slNotifier> NewSlNotifier(const base::Context& ctx, const config::NotificationsConfig& settings,
                                          SlNotifierOptions opts = {});

// "Sender limit exceeded for the <type>" for one record, "... for the group of objects" for more.
std::string Subject(const std::vector<SLInfo>& limits);

}  // namespace sv::notifications
