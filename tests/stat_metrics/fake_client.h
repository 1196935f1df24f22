/*
 * Lets tests decide what the controller answers. StatReset and GetIncomingStats count the call and
 * return a copy of the matching field. The other calls fail with "unused", so a metric that strays
 * to them gets an error instead of made-up data.
 */
#pragma once
// A spam-filter client whose two statistics answers the test sets.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "rspamd/client.h"

namespace sv::stat::metrics::testing {

class FakeClient final : public rspamd::Client {
public:
    // Plain fields without a lock: set them before another thread starts collecting. Left alone,
    // both answers are successes.
    base::Result<rspamd::stat::StatResetResp> statReset = rspamd::stat::StatResetResp{};
    base::Result<std::vector<rspamd::stat::RspamdIncomingStatResp>> incoming =
        std::vector<rspamd::stat::RspamdIncomingStatResp>{};
    mutable std::atomic<int> statResetCalls{0};
    mutable std::atomic<int> incomingCalls{0};

    base::Result<rspamd::stat::FilteringSettings> GetFilteringSettings(const base::Context&) const override {
        return base::Fail(base::Error("unused"));
    }
    base::Result<std::vector<rspamd::stat::RspamdHistoryResp>> GetHistory() const override {
        return base::Fail(base::Error("unused"));
    }
    base::Result<std::vector<rspamd::stat::RspamdIncomingStatResp>> GetIncomingStats(
        const base::Context&) const override {
        ++incomingCalls;
        return incoming;
    }
    base::Status LearnHam(const base::Context&, const std::string&) const override {
        return base::Fail(base::Error("unused"));
    }
    base::Status PostExecutableAttachmentsFilteringSettings(const base::Context&, bool) const override {
        return base::Fail(base::Error("unused"));
    }
    // The reset itself is not imitated: the same answer comes back until the test sets another.
    base::Result<rspamd::stat::StatResetResp> StatReset() const override {
        ++statResetCalls;
        return statReset;
    }
};

}  // namespace sv::stat::metrics::testing
