/*
 * Pins down the JSON form of the request and response models, including the exact error texts.
 * Requests are decoded from text, encoded to text and decoded again, and responses are encoded and
 * read back, so the two directions have to agree. FullRequest is the shared sample for decoding,
 * encoding and counting, and a change to it shifts the expectations of all three. The tests take
 * particular care over the difference between absent, null and empty values. SenderObjectsNamed
 * and the copying of PluginResult are checked without JSON.
 */
#include <gtest/gtest.h>

#include "activitymonitor/zavozedi/models/plugin_result.h"
#include "activitymonitor/zavozedi/models/zavozedi_req.h"
#include "activitymonitor/zavozedi/models/zavozedi_response.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "testing/status.h"

namespace sv::activitymonitor::zavozedi::models {
namespace {

using base::json::Marshal;
using base::json::Unmarshal;

// Covers the uneven cases on purpose: the second sender has no MailFrom, and beta has no senders
// at all.
ZavozediReq FullRequest() {
    return ZavozediReq{
        .Accounts = {AccountInfo{.Name = "acme",
                                 .SenderInfo = {SenderInfo{.DomainName = "x.test", .MailFrom = "a@x.test"},
                                                SenderInfo{.DomainName = "y.test", .MailFrom = std::nullopt}}},
                     AccountInfo{.Name = "beta", .SenderInfo = {}}},
        .AuthName = "a@x.test",
        .Forwarded = true,
        .RcptCount = 3,
        .ScriptName = "/home/acme/mail.php",
    };
}

// Absent and empty are different values here: a missing auth_name leaves the optional unset, while
// "" sets it to an empty text. The count is not range-checked, so -4 comes through as sent.
TEST(ZavozediReqJSON, Decode) {
    struct Case {
        std::string name;
        std::string text;
        ZavozediReq want;
    };
    const std::vector<Case> cases = {
        {"every field",
         R"({"accounts":[{"name":"acme","sender_info":[{"domain_name":"x.test","mail_from":"a@x.test"},)"
         R"({"domain_name":"y.test"}]},{"name":"beta"}],"auth_name":"a@x.test","forwarded":true,"rcpt_count":3,)"
         R"("script_name":"/home/acme/mail.php"})",
         FullRequest()},
        {"missing optional texts stay absent, empty ones are kept",
         R"({"accounts":[{"name":"acme","sender_info":[{"domain_name":"","mail_from":""},{}]}],"auth_name":"",)"
         R"("rcpt_count":1})",
         ZavozediReq{.Accounts = {AccountInfo{
                         .Name = "acme", .SenderInfo = {SenderInfo{.DomainName = "", .MailFrom = ""}, SenderInfo{}}}},
                     .AuthName = "",
                     .RcptCount = 1}},
        {"null leaves plain fields and clears optional ones",
         R"({"accounts":null,"auth_name":null,"forwarded":null,"rcpt_count":null,"script_name":null})", ZavozediReq{}},
        {"keys match in any letter case, unknown keys are ignored",
         R"({"Accounts":[{"NAME":"acme","Sender_Info":[{"Mail_From":"a@x.test"}]}],"RCPT_COUNT":2,)"
         R"("Forwarded":true,"queue_id":"1abc","extra":{"x":[1,2]}})",
         ZavozediReq{.Accounts = {AccountInfo{.Name = "acme", .SenderInfo = {SenderInfo{.MailFrom = "a@x.test"}}}},
                     .Forwarded = true,
                     .RcptCount = 2}},
        {"the last duplicate wins", R"({"rcpt_count":1,"rcpt_count":5,"script_name":"a","script_name":"b"})",
         ZavozediReq{.RcptCount = 5, .ScriptName = "b"}},
        {"empty object", "{}", ZavozediReq{}},
        {"negative count is read as sent", R"({"rcpt_count":-4})", ZavozediReq{.RcptCount = -4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, because keys that are missing or null leave plain fields
        // as they were.
        ZavozediReq got;
        auto st = Unmarshal(c.text, got);
        SV_EXPECT_OK(st);
        EXPECT_EQ(got, c.want);
    }
}

// The error names the struct that directly holds the field, then the path of keys from the root
// without array indexes, as in AccountInfo.accounts.name. The rejected number itself is quoted
// when 1.5 does not fit an integer, but not when 7 is met where a string belongs.
TEST(ZavozediReqJSON, DecodeFailures) {
    struct Case {
        std::string text;
        std::string err;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"rcpt_count":1.5})",
              "json: cannot unmarshal number 1.5 into field ZavozediReq.rcpt_count of type int64"},
             {R"({"rcpt_count":"2"})", "json: cannot unmarshal string into field ZavozediReq.rcpt_count of type int64"},
             {R"({"forwarded":"true"})", "json: cannot unmarshal string into field ZavozediReq.forwarded of type bool"},
             {R"({"accounts":{"name":"acme"}})",
              "json: cannot unmarshal object into field ZavozediReq.accounts of type []AccountInfo"},
             {R"({"accounts":[{"name":7}]})",
              "json: cannot unmarshal number into field AccountInfo.accounts.name of type string"},
             {R"({"accounts":[{"name":"a","sender_info":[{"mail_from":false}]}]})",
              "json: cannot unmarshal bool into field SenderInfo.accounts.sender_info.mail_from of type string"},
             {R"([])", "json: cannot unmarshal array into value of type ZavozediReq"},
             {R"({"accounts":)", "unexpected end of JSON input"},
             {"", "unexpected end of JSON input"},
         }) {
        SCOPED_TRACE(c.text);
        ZavozediReq got;
        auto st = Unmarshal(c.text, got);
        // The check is fatal because the next line reads the error, which exists only when
        // decoding failed.
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Text(), c.err);
    }
}

// A held message's request that is JSON null decodes to nothing, which the store tells apart from a request.
TEST(ZavozediReqJSON, NullDecodesToNothing) {
    // Null resets an optional request, whereas a plain one ignores it, as the second half shows.
    std::optional<ZavozediReq> req;
    SV_ASSERT_OK(Unmarshal("null", req));
    EXPECT_FALSE(req.has_value());
    SV_ASSERT_OK(Unmarshal(R"({"accounts":[{"name":"acme"}],"rcpt_count":1})", req));
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->Accounts.size(), 1u);

    // Starts from a filled record, since an empty one could not show whether null had cleared
    // anything.
    ZavozediReq kept = FullRequest();
    SV_ASSERT_OK(Unmarshal("null", kept));
    EXPECT_EQ(kept, FullRequest());
}

// An account counts one and each of its sender entries two, so acme gives 1 + 2 + 2 = 5. The
// y.test entry counts in full although it has no MailFrom.
TEST(ZavozediReq, SenderObjectsNamed) {
    EXPECT_EQ(SenderObjectsNamed(ZavozediReq{}), 0);
    // acme with two entries (5), beta (1), the script (1).
    EXPECT_EQ(SenderObjectsNamed(FullRequest()), 7);
    ZavozediReq noScript = FullRequest();
    // The script name is set but empty, and it is not counted: the total drops from 7 to 6.
    noScript.ScriptName = "";
    EXPECT_EQ(SenderObjectsNamed(noScript), 6);
    // The most one message names: 100 forwarding accounts with a sender each, and a script.
    ZavozediReq most{.RcptCount = 1, .ScriptName = "s.php"};
    // Each account adds 1 + 2 = 3 even though its sender entry is blank, so with the script the
    // total is 100 * 3 + 1 = 301.
    for (int i = 0; i < 100; ++i) most.Accounts.push_back({.Name = "a", .SenderInfo = {SenderInfo{}}});
    // Ties the constant to the counting rule: a change to either one alone breaks this check.
    EXPECT_EQ(SenderObjectsNamed(most), kMaxSenderObjects);
}

// Unset optional texts are left out, but false, 0 and empty lists are written, the lists as null.
// That is why the zero record still has three keys.
TEST(ZavozediReqJSON, Encode) {
    struct Case {
        std::string name;
        ZavozediReq req;
        std::string want;
    };
    // Keys are expected in a fixed order, since the texts are compared as a whole.
    for (const auto& c : std::vector<Case>{
             {"every field", FullRequest(),
              R"({"accounts":[{"name":"acme","sender_info":[{"domain_name":"x.test","mail_from":"a@x.test"},)"
              R"({"domain_name":"y.test"}]},{"name":"beta","sender_info":null}],"auth_name":"a@x.test",)"
              R"("forwarded":true,"rcpt_count":3,"script_name":"/home/acme/mail.php"})"},
             {"zero record", ZavozediReq{}, R"({"accounts":null,"forwarded":false,"rcpt_count":0})"},
             {"empty optional texts are written",
              ZavozediReq{.Accounts = {AccountInfo{.Name = "", .SenderInfo = {SenderInfo{.DomainName = ""}}}},
              .AuthName = "",
              .ScriptName = ""},
              R"({"accounts":[{"name":"","sender_info":[{"domain_name":""}]}],"auth_name":"","forwarded":false,)"
              R"("rcpt_count":0,"script_name":""})"},
             {"html characters escaped", ZavozediReq{.AuthName = "<a&b>"},
              R"({"accounts":null,"auth_name":"\u003ca\u0026b\u003e","forwarded":false,"rcpt_count":0})"},
         }) {
        SCOPED_TRACE(c.name);
        auto text = Marshal(c.req);
        SV_ASSERT_OK(text);
        EXPECT_EQ(*text, c.want);
        ZavozediReq back;
        SV_ASSERT_OK(Unmarshal(*text, back));
        EXPECT_EQ(back, c.req);
    }
}

// An empty result list is written as [], unlike the request's lists, which become null.
TEST(ZavozediResponseJSON, Encode) {
    struct Case {
        std::string name;
        ZavozediResponse resp;
        std::string want;
    };
    // Results are numbers that may have a fraction: 0.25 keeps it, 1.0 is written as 1, and
    // 1700000000 appears in full digits, not with an exponent.
    for (const auto& c : std::vector<Case>{
             {"no hits is an empty list", ZavozediResponse{}, R"({"zavozedi":[]})"},
             {"hits in order, whole numbers without a fraction",
              ZavozediResponse{
                  .Zavozedi = {VObjectResult{.Hits = {{"whitelist", 1.0}, {"rate", 1.0}, {"age", 1700000000}},
                              .Name = "a@x.test",
                              .Type = "sender_email"},
                               VObjectResult{.Hits = {{"pbl", 0.25}, {"spbl", 0}}, .Name = "acme", .Type = "account"}}},
              R"({"zavozedi":[{"hits":[{"name":"whitelist","result":1},{"name":"rate","result":1},)"
              R"({"name":"age","result":1700000000}],"name":"a@x.test","type":"sender_email"},)"
              R"({"hits":[{"name":"pbl","result":0.25},{"name":"spbl","result":0}],"name":"acme","type":"account"}]})"},
         }) {
        SCOPED_TRACE(c.name);
        auto text = Marshal(c.resp);
        SV_ASSERT_OK(text);
        EXPECT_EQ(*text, c.want);
        ZavozediResponse back;
        SV_ASSERT_OK(Unmarshal(*text, back));
        // Reading back compares the hits in sequence, so their order has to survive both
        // directions.
        EXPECT_EQ(back, c.resp);
    }
}

TEST(ZavozediResponseJSON, IndentedAnswer) {
    ZavozediResponse resp{.Zavozedi = {VObjectResult{.Hits = {{"burst", 2}}, .Name = "s.php", .Type = "script"}}};
    auto text = base::json::MarshalIndent(resp);
    SV_ASSERT_OK(text);
    // The comparison is exact: four spaces for each level, one space after a colon and no newline
    // after the last brace.
    EXPECT_EQ(*text, R"({
    "zavozedi": [
        {
            "hits": [
                {
                    "name": "burst",
                    "result": 2
                }
            ],
            "name": "s.php",
            "type": "script"
        }
    ]
})");
}

// Item has to be held by value: if the copies shared it, the write through b would also change a.
TEST(PluginResult, CopiesItsItem) {
    PluginResult a{.SenderObjectName = "acme", .SenderObjectType = "account", .Item = {"pbl", 0.5}};
    PluginResult b = a;
    b.Item.Result = 1;
    EXPECT_EQ(a.Item.Result, 0.5);
    // The two differ only in Item.Result, so the comparison has to look inside the item to tell
    // them apart.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sv::activitymonitor::zavozedi::models
