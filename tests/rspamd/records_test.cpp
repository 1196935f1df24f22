#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "rspamd/client.h"
#include "rspamd/stat/error_resp.h"
#include "rspamd/stat/filtering_settings.h"
#include "rspamd/stat/history_resp.h"
#include "rspamd/stat/incoming_stat_resp.h"
#include "rspamd/stat/stat_reset_resp.h"
#include "testing/status.h"

namespace sv::rspamd::stat {
namespace {

TEST(RspamdRecordsTest, StatResetRespReadsKeysWithBlanks) {
    StatResetResp r;
    SV_ASSERT_OK(base::json::Unmarshal(
        R"({"actions":{"add_header":1,"greylist":2,"no action":3,"reject":4,"rewrite subject":5,"soft reject":6},
            "uptime":7,"scanned":99})",
        r));
    EXPECT_EQ(r.String(), "{{1 2 3 4 5 6} 7}");
    EXPECT_FALSE(r.Empty());
    EXPECT_EQ(*base::json::Marshal(r),
              R"({"actions":{"add_header":1,"greylist":2,"no action":3,"reject":4,"rewrite subject":5,)"
              R"("soft reject":6},"uptime":7})");

    struct Case {
        ActionCounters actions;
        bool empty;
    };
    for (const auto& c : std::vector<Case>{{{}, true},
                                           {{.AddHeader = 1}, false},
                                           {{.Greylist = 1}, false},
                                           {{.NoActionint = 1}, false},
                                           {{.Reject = 1}, false},
                                           {{.RewriteSubject = 1}, false},
                                           {{.SoftReject = -1}, false}}) {
        EXPECT_EQ((StatResetResp{c.actions, 12345}.Empty()), c.empty) << StatResetResp{c.actions, 0}.String();
    }
}

// What a stock Rspamd 3.4 controller answers to statreset: "add header" with a blank, and many more members.
TEST(RspamdRecordsTest, StatResetRespReadsStockControllerAnswer) {
    StatResetResp r;
    SV_ASSERT_OK(base::json::Unmarshal(
        R"({"version":"3.4","uptime":18,"read_only":false,"scanned":7,"learned":1,)"
        R"("actions":{"reject":1,"soft reject":2,"rewrite subject":3,"add header":4,"greylist":5,"no action":6},)"
        R"("scan_times":[0.61,null],"spam_count":1,"ham_count":6,"statfiles":[{"symbol":"BAYES_SPAM"}]})",
        r));
    EXPECT_EQ(r.String(), "{{4 5 6 1 3 2} 18}");
    // Only an add-header action since the last reset is still a collection worth sending.
    StatResetResp only;
    SV_ASSERT_OK(base::json::Unmarshal(R"({"actions":{"add header":1,"no action":0},"uptime":5})", only));
    EXPECT_FALSE(only.Empty());
    // Both spellings: the service's own key wins, whatever the order.
    for (const char* body :
         {R"({"actions":{"add_header":2,"add header":9}})", R"({"actions":{"add header":9,"add_header":2}})"}) {
        StatResetResp both;
        SV_ASSERT_OK(base::json::Unmarshal(body, both));
        EXPECT_EQ(both.Actions.AddHeader, 2) << body;
    }
    // The blank form is held to the same type rules as every counter.
    StatResetResp bad;
    auto st = base::json::Unmarshal(R"({"actions":{"add header":"x"}})", bad);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("add header"), std::string::npos) << st.error().Text();
}

TEST(RspamdRecordsTest, ErrorRespPrintsInBraces) {
    ErrorResp e;
    SV_ASSERT_OK(base::json::Unmarshal(R"({"error":"text"})", e));
    EXPECT_EQ(e.String(), "{text}");
    EXPECT_EQ(ErrorResp{}.String(), "{}");
}

TEST(RspamdRecordsTest, JSONForms) {
    EXPECT_EQ(*base::json::Marshal(FilteringSettings{true}), R"({"allow_windows_executable_attachments":true})");
    SV_EXPECT_OK(FilteringSettings{}.Bind());
    EXPECT_EQ(*base::json::Marshal(RspamdIncomingStatResp{"alice", {}}), R"({"account":"alice","domains":null})");
    EXPECT_EQ(*base::json::Marshal(RspamdIncomingStatResp{"bob", {{"b.test", 1, 2}}}),
              R"({"account":"bob","domains":[{"domain":"b.test","reject":1,"no_action":2}]})");

    RspamdHistoryResp h;
    SV_ASSERT_OK(base::json::Unmarshal(
        R"({"unix_time":1700000000,"id":"<m@x>","ip":"10.0.0.1","action":"no action","score":-1.25,"size":2048,
            "scan_time":0.5,"user":"alice","from":"a@x.test","spam_class":"ham","rules_ver":"3.8"})",
        h));
    EXPECT_EQ(h, (RspamdHistoryResp{1700000000, "<m@x>", "10.0.0.1", "no action", -1.25, 2048, 0.5, "alice", "a@x.test",
                                    "ham", "3.8"}));
}

}  // namespace
}  // namespace sv::rspamd::stat
