// Quota trimming through the real model on a temporary database.
#include <gtest/gtest.h>

#include <optional>

#include "cleaner_fixture.h"
#include "db/db.h"
#include "models/releases_stat.h"
#include "sentry/test_sink.h"
#include "testing/status.h"

namespace sv::cleaner {
namespace {

using testing::MiB;

class QuotaTest : public testing::CleanerDB {};

TEST_F(QuotaTest, AccountEdgeCases) {
    const struct Case {
        const char* name;
        int64_t limit;
        int64_t usedWithoutMessages;  // usage that no message stands for
        int messages;
        int64_t messageSize;
        double factor;
        int64_t avg;
        int batchSize;
        int failSelectOn;  // 1-based call of the selection that fails, 0: none
        int64_t wantRemoved;
        int64_t wantCleared;
        std::optional<std::string> wantErr;
        int wantSelects;
    } cases[] = {
        // Nothing found for the 50 MiB excess: ten fruitless iterations, half (25 MiB) above the tolerance.
        {"no message for 50 MiB", 100 * MiB, 100 * MiB, 0, 0, 0.5, 0, 50, 0, 0, 0,
         "after 10 iterations 51200 KB still hasn't been cleared", 10},
        // half is 15 MiB: success even though nothing could be deleted.
        {"no message for 30 MiB", 100 * MiB, 80 * MiB, 0, 0, 0.5, 0, 50, 0, 0, 0, std::nullopt, 10},
        // avg 10 asks for 10, gets 3, learns avg 60, takes the two oldest (the second crosses delta 100).
        {"three of 60 bytes", 160, 0, 3, 60, 0.5, 10, 50, 0, 2, 120, std::nullopt, 1},
        // An excess not above the default average: no query at all.
        {"excess of one average", 1000, 51700, 0, 0, 0.5, 0, 50, 0, 0, 0, std::nullopt, 0},
        // avg 100 MiB over an 80 MiB excess: no query, but half (40 MiB) is over the tolerance.
        {"huge average", 100 * MiB, 100 * MiB, 0, 0, 0.2, 100 * MiB, 50, 0, 0, 0,
         "after 10 iterations 81920 KB still hasn't been cleared", 0},
        // batch 1 caps each iteration at 10 messages; the third selection fails, the first 20 deletions stay.
        {"selection fails in the third iteration", 1000, 0, 40, 100, 1.0, 100, 1, 3, 20, 2000,
         "error getting object to delete: selection failed", 3},
        // Enough iterations: 2500 over the quota in 25 messages of 100, ten per iteration.
        {"several iterations", 1000, 0, 35, 100, 1.0, 100, 1, 0, 25, 2500, std::nullopt, 3},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account = std::string("acct") + std::to_string(&c - cases);
        SaveAccount(account, c.limit, c.usedWithoutMessages);
        std::vector<std::string> ids;
        for (int i = 0; i < c.messages; ++i) ids.push_back(SaveEmail(account, "out", c.messageSize, 1700000000 + i));

        auto s = Section();
        s.Factor = c.factor;
        s.AvgMailSizeBytes = c.avg;
        s.BatchSize = c.batchSize;
        int selects = 0;
        CleanerDeps deps;
        deps.selectEmails = [&](models::EmailParams p) -> base::Result<models::EmailResponse> {
            EXPECT_EQ(p.OrderBy, "received_date+");
            EXPECT_TRUE(p.Unlimited);
            EXPECT_EQ(p.Direction, "out");
            if (++selects == c.failSelectOn) return base::Fail(base::Error("selection failed"));
            return p.Select();
        };
        auto cl = Make(s, deps);

        auto accounts = models::AccountsToClean(models::EmailDirection::Out, c.factor);
        SV_ASSERT_OK(accounts);
        const models::Account* a = nullptr;
        for (const auto& x : *accounts) {
            if (x.Name == account) a = &x;
        }
        ASSERT_NE(a, nullptr);

        auto [removed, cleared, err] = cl.cleanAccount(*a, models::EmailDirection::Out);
        EXPECT_EQ(removed, c.wantRemoved);
        EXPECT_EQ(cleared, c.wantCleared);
        EXPECT_EQ(err ? std::optional<std::string>(err->Text()) : std::nullopt, c.wantErr);
        EXPECT_EQ(selects, c.wantSelects);

        // The oldest went, the rest stayed, and the usage followed.
        for (int i = 0; i < c.messages; ++i) {
            const bool gone = i < c.wantRemoved;
            EXPECT_EQ(models::testing::Count("eh WHERE email_id = '" + ids[static_cast<size_t>(i)] + "'"), gone ? 0 : 1)
                << "message " << i;
        }
        EXPECT_EQ(UsedBytes(account, "used_bytes_out"),
                  c.usedWithoutMessages + c.messages * c.messageSize - c.wantCleared);
    }
}

TEST_F(QuotaTest, CleanTrimsEachDirectionAndReportsFailedAccounts) {
    sentry::TestSink sink;
    SaveAccount("fine", 1000);
    for (int i = 0; i < 3; ++i) SaveEmail("fine", "in", 600, 1700000000 + i);  // 1800 of 1000
    SaveEmail("fine", "out", 600, 1700000000);                                 // out stays under the quota
    SaveAccount("broken", 100 * MiB, 0, 100 * MiB);                            // nothing to delete

    auto s = Section();
    s.Factor = 0.5;
    s.AvgMailSizeBytes = 100;
    auto cl = Make(s);

    SV_EXPECT_OK(cl.clean(models::EmailDirection::Out));
    EXPECT_EQ(UsedBytes("fine", "used_bytes_out"), 600);

    auto st = cl.clean(models::EmailDirection::In);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "clean failed for some account(s)");
    // 1800 - 500 = 1300 over: the three oldest go (600 + 600 + 600 crosses it).
    EXPECT_EQ(UsedBytes("fine", "used_bytes_in"), 0);
    EXPECT_EQ(testing::DeletedPerCycle(metric_).size(), 0u);  // no cycle was opened

    const auto lines = log_.WithMessage("clean finished with error for account");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"accountName\": \"broken\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"used_bytes_in\": 104857600"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"direction\": \"in\""), std::string::npos) << lines[0];

    bool reported = false;
    for (const auto& ev : sink.Events()) {
        if (!ev.exception.empty() &&
            ev.exception.back().value == "in: after 10 iterations 51200 KB still hasn't been cleared") {
            reported = true;
        }
    }
    EXPECT_TRUE(reported);
}

// A default of -1 stored by hand (or by an older version) puts every account that takes it over quota at any usage;
// such accounts, and one whose own quota is below zero, keep everything, and each cycle says so once.
TEST_F(QuotaTest, AQuotaBelowZeroIsNeverTrimmed) {
    auto set = db::QuarantineDB().Exec(
        models::testing::Ctx(), "UPDATE account_default_settings SET int_value = -1 WHERE setting = 'limit_bytes'");
    SV_ASSERT_OK(set);
    SaveAccount("follows", -1);
    SaveAccount("own", 1000);
    SaveAccount("normal", 1000);
    // Written by hand: the account writers keep no value below -1.
    SV_ASSERT_OK(
        db::QuarantineDB().Exec(models::testing::Ctx(), "UPDATE al SET limit_bytes = -5 WHERE account_name = 'own'"));
    for (const char* account : {"follows", "own", "normal"}) {
        for (const char* direction : {"out", "in"}) {
            for (int i = 0; i < 3; ++i) SaveEmail(account, direction, 600, Now() - 10 + i);
        }
    }

    auto s = Section();
    s.AvgMailSizeBytes = 100;
    auto cl = Make(s);
    cl.cycle(base::Context::Background());
    cl.cycle(base::Context::Background());

    EXPECT_EQ(models::testing::Count("ea WHERE account_name = 'follows'"), 6);
    EXPECT_EQ(models::testing::Count("ea WHERE account_name = 'own'"), 6);
    EXPECT_EQ(UsedBytes("follows", "used_bytes_out"), 1800);
    EXPECT_EQ(UsedBytes("own", "used_bytes_in"), 1800);
    // The others are trimmed as ever: 1800 of 1000 at 0.9 leaves 600 in each direction.
    EXPECT_EQ(UsedBytes("normal", "used_bytes_out"), 600);
    EXPECT_EQ(UsedBytes("normal", "used_bytes_in"), 600);

    const auto warns = log_.WithMessage("quota below zero, accounts not trimmed: set limit_bytes to 0 or more");
    ASSERT_EQ(warns.size(), 2u) << log_.Text();
    for (const auto& w : warns) {
        EXPECT_NE(w.find("\tWARN\t"), std::string::npos) << w;
        EXPECT_NE(w.find(R"("setting": "limit_bytes")"), std::string::npos) << w;
        EXPECT_NE(w.find(R"("limitBytes": -5)"), std::string::npos) << w;
        EXPECT_NE(w.find(R"("accounts": 2)"), std::string::npos) << w;
    }
    EXPECT_TRUE(log_.WithMessage("clean finished with error").empty()) << log_.Text();
}

TEST_F(QuotaTest, FailingCandidateListIsReportedAndWrapped) {
    sentry::TestSink sink;
    CleanerDeps deps;
    deps.accountsToClean = [](models::EmailDirection, double) -> base::Result<std::vector<models::Account>> {
        return base::Fail(base::Error("select failed, errors: scan failed: x"));
    };
    auto cl = Make(Section(), deps);
    auto st = cl.clean(models::EmailDirection::Out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to get accounts for clean: select failed, errors: scan failed: x");
    ASSERT_EQ(sink.Events().size(), 1u);
    EXPECT_EQ(sink.Events()[0].exception.back().value, "select failed, errors: scan failed: x");
}

TEST_F(QuotaTest, RealCleanTakesTheMessageThatCrossesDelta) {
    const struct {
        std::vector<int64_t> sizes;
        int64_t delta;
        int64_t wantTaken;
        int64_t wantSum;
    } cases[] = {
        {{60, 60, 60}, 100, 2, 120},
        {{50, 50, 50}, 100, 2, 100},  // reaching delta exactly stops there
        {{10, 10}, 100, 2, 20},       // all of them, still short
        {{70}, 0, 0, 0},              // nothing over: nothing taken
        {{}, 100, 0, 0},
    };
    SaveAccount("rc", -1);
    for (const auto& c : cases) {
        std::vector<models::Email> emails;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            models::Email e;
            e.ID = SaveEmail("rc", "out", c.sizes[i], 1700000000 + static_cast<int64_t>(i));
            e.AccountName = "rc";
            e.SizeBytes = c.sizes[i];
            emails.push_back(e);
        }
        auto cl = Make(Section());
        metric_.StartCycle();
        auto [taken, sum, err] = cl.realClean(emails, c.delta);
        metric_.FinishCycle();
        EXPECT_FALSE(err.has_value());
        EXPECT_EQ(taken, c.wantTaken);
        EXPECT_EQ(sum, c.wantSum);
        EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{c.wantTaken});
        models::testing::Exec("DELETE FROM eh");
    }
}

TEST_F(QuotaTest, RealCleanFailureDeletesNothing) {
    CleanerDeps deps;
    deps.deleteEmails = [](const models::Emails&) -> base::Status { return base::Fail(base::Error("locked")); };
    auto cl = Make(Section(), deps);
    metric_.StartCycle();
    auto [taken, sum, err] = cl.realClean({models::Email{.ID = "x", .SizeBytes = 10}}, 5);
    metric_.FinishCycle();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "error deleting object(s): locked");
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(testing::DeletedPerCycle(metric_), std::vector<int64_t>{0});
}

}  // namespace
}  // namespace sv::cleaner
