#pragma once
// For tests: error reports kept in memory instead of being sent. While a TestSink lives, the process hub reports
// through a client whose events are recorded after the before-send step and then dropped (its queue holds none).
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "sentry/client.h"
#include "sentry/event.h"
#include "sentry/hub.h"

namespace sv::sentry {

class TestSink {
public:
    TestSink() : state_(std::make_shared<State>()) {
        ClientOptions o;
        o.dsn = "http://public@127.0.0.1:9/1";
        o.transport.queueSize = 0;
        o.beforeSend = [state = state_](Event ev) {
            base::MutexLock lock(state->mu);
            state->events.push_back(ev);
            return ev;
        };
        auto client = Client::New(std::move(o));
        if (client) CurrentHub()->BindClient(*client);
    }
    ~TestSink() { CurrentHub()->BindClient(nullptr); }
    TestSink(const TestSink&) = delete;
    TestSink& operator=(const TestSink&) = delete;

    std::vector<Event> Events() const {
        base::MutexLock lock(state_->mu);
        return state_->events;
    }
    void Clear() {
        base::MutexLock lock(state_->mu);
        state_->events.clear();
    }

private:
    // The reporting threads add; the test reads. `mu` guards the events.
    struct State {
        base::Mutex mu;
        std::vector<Event> events GUARDED_BY(mu);
    };
    std::shared_ptr<State> state_;
};

}  // namespace sv::sentry
