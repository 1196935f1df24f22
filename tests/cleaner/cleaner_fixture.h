#pragma once
// The cleaner tests' fixture: the models fixture (both databases migrated in a temporary storage root, the log
// captured) plus a cleaner metric of the test's own and helpers that store held messages.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "cleaner/cleaner.h"
#include "models/account.h"
#include "models/models_testing.h"
#include "stat/metrics/cleaner_stat.h"
#include "testing/status.h"

namespace sv::cleaner::testing {

constexpr int64_t MiB = 1024 * 1024;

// The "deleted" of every cycle the metric recorded (and hands over: the list is emptied).
inline std::vector<int64_t> DeletedPerCycle(stat::metrics::CleanerStat& m) {
    std::vector<int64_t> out;
    auto p = m.Payload();
    SV_EXPECT_OK(p);
    if (p && *p) {
        for (const auto& rec : **p) out.push_back(rec.at("deleted").get<int64_t>());
    }
    return out;
}

class CleanerDB : public models::testing::ModelsDB {
protected:
    // A section that passes every check; tests change what they look at.
    config::CleanerConfig Section() const {
        config::CleanerConfig s;
        s.RootDir = Root();
        s.Factor = 0.9;
        s.Interval = std::chrono::hours(1);
        s.TTLHours = 24;
        s.BatchSize = 50;
        return s;
    }

    // The metric is always the test's own, never the process's; batches keep the configured size however slow the
    // machine is, unless the test sets a batch time.
    Cleaner Make(config::CleanerConfig s, CleanerDeps deps = {}) {
        if (deps.metric == nullptr) deps.metric = &metric_;
        if (deps.batchTime <= std::chrono::nanoseconds::zero()) deps.batchTime = std::chrono::hours(1);
        return NewCleaner(std::move(s), std::move(deps));
    }

    void SaveAccount(const std::string& name, int64_t limit, int64_t usedOut = 0, int64_t usedIn = 0) {
        models::Account a;
        a.Name = name;
        a.LimitBytes = limit;
        a.UsedBytesOut = usedOut;
        a.UsedBytesIn = usedIn;
        auto st = a.Save();
        SV_ASSERT_OK(st);
    }

    // Stores a held message (rows, usage, file) received at `received` (Unix seconds); returns its ID.
    std::string SaveEmail(const std::string& account, const std::string& direction, int64_t size, int64_t received) {
        auto e = models::testing::NewEmail(account, direction, size);
        e.ReceivedDate = received;
        auto st = e.Save();
        SV_EXPECT_OK(st);
        PutFile(e.ID);
        return e.ID;
    }

    int64_t UsedBytes(const std::string& account, const std::string& column) {
        int64_t v = -1;
        auto st = db::QuarantineDB().Get(models::testing::Ctx(), "SELECT " + column + " FROM al WHERE account_name = ?",
                                         {account}, v);
        SV_EXPECT_OK(st);
        return v;
    }

    static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

    stat::metrics::CleanerStat metric_{"SV_ZQ_CLEANER_STAT_TEST"};
};

}  // namespace sv::cleaner::testing
