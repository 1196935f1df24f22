// Enumerations, the statistics records and the limit tests of sender objects.
#include "models/am/account.h"
#include "models/am/am_fixture.h"
#include "models/am/constants/constants.h"
#include "models/am/messages_stat.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"

namespace sv::models::am {
namespace {

using constants::LimitMode;
using constants::MessageType;
using constants::SoType;
using constants::SoWBListType;

// Checks the building blocks that limits rest on: turning strings and numbers into enumerators and
// back, picking and adding up counters, and asking sender objects for their limits, names and
// parents. Most values are built in memory. The database takes part where a result depends on the
// server settings or on a stored account row, so SetServerLimits and SeedAccount have to run
// before the reads that they influence.
class RecordsTest : public testing::AMFixture {};

TEST_F(RecordsTest, KindsAndListTypes) {
    struct Name {
        std::string text;
        uint64_t kind;
    };
    // Matching is exact: another letter case, a trailing space and an empty string all end at 0,
    // the number that String turns into "undefined" below.
    for (const auto& [text, kind] : std::vector<Name>{{"account", 1},
                                                      {"domain", 2},
                                                      {"sender_email", 3},
                                                      {"script", 4},
                                                      {"Account", 0},
                                                      {"SCRIPT", 0},
                                                      {"email", 0},
                                                      {"", 0},
                                                      {"account ", 0}}) {
        EXPECT_EQ(static_cast<uint64_t>(constants::SoTypeFromString(text)), kind) << text;
    }
    // 0 and 5 lie just outside the valid range of 1 to 4, so a number cast in from elsewhere must
    // give "undefined" and not be supported, instead of failing.
    const std::vector<std::pair<uint64_t, std::string>> names = {{0, "undefined"},    {1, "account"}, {2, "domain"},
                                                                 {3, "sender_email"}, {4, "script"},  {5, "undefined"}};
    for (const auto& [v, name] : names) {
        EXPECT_EQ(constants::String(SoType{v}), name);
        EXPECT_EQ(constants::Supported(SoType{v}), v >= 1 && v <= 4) << v;
    }
    // List types fall back to a different word than kinds do: "unsupported" here, "undefined"
    // above.
    const std::vector<std::pair<uint64_t, std::string>> lists = {
        {0, "unsupported"}, {1, "whitelist"}, {2, "blacklist"}, {3, "unsupported"}};
    for (const auto& [v, name] : lists) {
        EXPECT_EQ(constants::String(SoWBListType{v}), name);
        EXPECT_EQ(constants::Supported(SoWBListType{v}), v == 1 || v == 2) << v;
    }
    // An hour is 3600 seconds, while the unbounded period has no length and gives 0, so a 0 must
    // not be taken for an empty window.
    EXPECT_EQ(Seconds(periodLastHour), 3600);
    EXPECT_EQ(Seconds(periodAllTheTime), 0);
}

TEST_F(RecordsTest, GetCountFollowsTheStoredMode) {
    // The fields are ham and spam messages, then ham and spam recipients. Four different numbers
    // make a swapped field show up.
    const MessagesStatItem item{3, 1, 8, 4};
    struct Case {
        int64_t mode;
        int64_t ham, spam;
    };
    // The item does not hold the mode: the same constant item answers 3 and 1 under mode 1, then 8
    // and 4 under mode 2, because GetCount looks at the stored settings. Mode 0 counts recipients
    // too, so the fallback is not mode 1.
    for (const auto& c : std::vector<Case>{{1, 3, 1}, {2, 8, 4}, {0, 8, 4}}) {
        SCOPED_TRACE(c.mode);
        SetServerLimits(c.mode, 0, 0, 0, 0);
        EXPECT_EQ(item.GetCount(MessageType::Ham), c.ham);
        EXPECT_EQ(item.GetCount(MessageType::Spam), c.spam);
    }
}

TEST_F(RecordsTest, GetSumRecomputesOnlyAMissingOrZeroTotal) {
    const SysTime d1 = testing::Utc(2024, 5, 1), d2 = testing::Utc(2024, 5, 2);
    struct Case {
        std::string name;
        MessagesStat stat;
        MessagesStatItem want;
    };
    // A total that is not all zero is returned as it stands, even if only its third counter is
    // set: the entry's 1, 1, 1, 1 is not added to the 5. A missing or all-zero total is summed
    // from the entries field by field, so 1 + 10 gives 11 and 4 + 40 gives 44. With neither, the
    // result is an item of zeros.
    const std::vector<Case> cases = {
        {"no entries, no total", {}, {}},
        {"only the recipients ham counter set",
         {PeriodStatsMap{{d1, {1, 1, 1, 1}}}, MessagesStatItem{0, 0, 5, 0}},
         {0, 0, 5, 0}},
        {"a zero total over entries",
         {PeriodStatsMap{{d1, {1, 2, 3, 4}}, {d2, {10, 20, 30, 40}}}, MessagesStatItem{}},
         {11, 22, 33, 44}},
        {"no total over entries", {PeriodStatsMap{{d1, {1, 2, 3, 4}}}, std::nullopt}, {1, 2, 3, 4}},
        {"a total without entries", {std::nullopt, MessagesStatItem{0, 7, 0, 0}}, {0, 7, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stat.GetSum(), c.want);
        EXPECT_EQ(c.stat.GetSum(), c.want);  // reading again changes nothing
    }
}

TEST_F(RecordsTest, ExclusionAndLimitSet) {
    SetServerLimits(1, 100, 0, 0, 0);
    struct Case {
        int64_t limits;
        bool exclusion, set;
    };
    // The two answers are independent. An exclusion differs from the account default of 100, and a
    // limit is set when it is not 0. So 0 is an exclusion without a limit, 100 a limit without an
    // exclusion, and 5 is both.
    for (const auto& c : std::vector<Case>{{100, false, true}, {0, true, false}, {5, true, true}}) {
        Account a("u");
        a.Limits = c.limits;
        EXPECT_EQ(a.LimitsIsExclusion(), c.exclusion) << c.limits;
        EXPECT_EQ(a.IsLimitSet(), c.set) << c.limits;
    }
    // A row that stores the default itself is no exclusion either.
    SeedAccount("stored", 100);
    Account stored("stored");
    // value_or(false) makes a failed query stop the test in the same way as a missing row.
    ASSERT_TRUE(stored.exist(Ctx()).value_or(false));
    EXPECT_EQ(stored.GetLimits(), 100);
    EXPECT_FALSE(stored.LimitsIsExclusion());
}

TEST_F(RecordsTest, ParentsAndConstructorsNames) {
    // Empty names are replaced already in the constructor. The address name wraps the domain name,
    // which itself starts with the account: "acme" + ":" + "acme:UNMANAGED" + ":UNMANAGED".
    auto se = NewSenderEmail("", "", "acme", 2);
    EXPECT_EQ(se->Name, "acme:acme:UNMANAGED:UNMANAGED");
    EXPECT_EQ(se->Domain.Name, "acme:UNMANAGED");
    // A parent is a member embedded in its child, not a separate object, so the pointer is good
    // only while the sender email lives.
    EXPECT_EQ(se->GetParent(), static_cast<const BaseSenderObjectAPI*>(&se->Domain));
    EXPECT_EQ(se->Domain.GetParent(), static_cast<const BaseSenderObjectAPI*>(&se->Domain.Account));
    EXPECT_EQ(se->Domain.Account.GetParent(), nullptr);
    EXPECT_EQ(se->GetType(), SoType::SenderEmail);
    EXPECT_EQ(se->Domain.GetType(), SoType::Domain);
    EXPECT_EQ(se->Count, 2);
    // Names and count are in place after construction, but that alone does not make the object
    // populated.
    EXPECT_FALSE(se->IsPopulated());

    auto named = NewSenderEmail("a@x.com", "x.com", "acme", 1);
    EXPECT_EQ(named->Name, "a@x.com");
    EXPECT_EQ(named->Domain.Name, "x.com");
    EXPECT_EQ(named->Domain.Account.Name, "acme");

    // A script hangs directly on its account, with no domain in between.
    auto script = NewScript("mail.php", "acme", 3);
    EXPECT_EQ(script->GetParent(), static_cast<const BaseSenderObjectAPI*>(&script->Account));
    EXPECT_EQ(script->Account.Name, "acme");
    EXPECT_EQ(script->GetType(), SoType::Script);
    EXPECT_EQ(script->Account.GetType(), SoType::Account);
}

}  // namespace
}  // namespace sv::models::am
