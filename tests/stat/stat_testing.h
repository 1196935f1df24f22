#pragma once
// Fakes of the stat tests: an HTTP client with scripted answers, a pusher that records what it is handed, a metric
// with scripted payloads, and a polling wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json/writer.h"
#include "stat/metrics/metric.h"
#include "stat/pusher.h"

namespace sv::stat::testing {

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Cancels when the scope ends: declared after a task's thread, it ends the task before the thread is joined, also
// when an assertion leaves the test early.
struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
};

// Answers requests from a list of statuses (the last one repeats) with the body "denied"; an entry of -1 fails
// the request without an answer. While held, requests wait.
class FakeHttpClient final : public base::HttpClient {
public:
    explicit FakeHttpClient(std::vector<int> statuses = {200}) : statuses_(std::move(statuses)) {}

    base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) const override {
        std::unique_lock<std::mutex> lock(mu_);
        requests_.push_back(req);
        const size_t n = requests_.size() - 1;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        const int status = statuses_[std::min(n, statuses_.size() - 1)];
        if (status < 0)
            return base::Fail(base::Error("Post \"" + req.url + "\": dial tcp: connect: connection refused"));
        return base::HttpResponse{status, {}, status == 200 ? "ok" : "denied"};
    }

    void Hold() {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    std::vector<base::HttpRequest> Requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_.size();
    }

private:
    const std::vector<int> statuses_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::vector<base::HttpRequest> requests_;
    bool held_ = false;
};

// Records the collector's calls: "enqueue <portion json>", "stop", "wait".
class FakePusher final : public Pusher {
public:
    explicit FakePusher(std::shared_ptr<std::vector<std::string>> events, base::Status waitResult = base::Ok())
        : events_(std::move(events)), waitResult_(std::move(waitResult)) {}
    void enqueue(Portion p) override {
        std::lock_guard<std::mutex> lock(mu_);
        events_->push_back("enqueue " + base::json::Marshal(p).value());
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(mu_);
        events_->push_back("stop");
    }
    base::Status wait(const base::Context&) override {
        std::lock_guard<std::mutex> lock(mu_);
        events_->push_back("wait");
        return waitResult_;
    }

private:
    std::mutex mu_;
    std::shared_ptr<std::vector<std::string>> events_;
    base::Status waitResult_;
};

// Answers each Payload from a script (the last entry repeats).
class FakeMetric final : public metrics::Metric {
public:
    using Answer = base::Result<std::optional<metrics::Records>>;
    FakeMetric(std::string name, std::vector<Answer> answers) : name_(std::move(name)), answers_(std::move(answers)) {}
    std::string Method() const override { return name_; }
    Answer Payload() override {
        const size_t n = calls++;
        return answers_[std::min(n, answers_.size() - 1)];
    }
    std::atomic<size_t> calls{0};

private:
    std::string name_;
    std::vector<Answer> answers_;
};

}  // namespace sv::stat::testing
