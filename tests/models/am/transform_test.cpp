// Analysis requests turned into edge objects, and the spam count of a held message.
#include "models/am/transform.h"

#include "activitymonitor/incr_spam.h"
#include "base/json/reader.h"
#include "models/am/am_fixture.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "testing/status.h"

namespace sv::models::am {
namespace {

using activitymonitor::zavozedi::models::ZavozediReq;

// Adds no state of its own to the fixture. The tests parse JSON into a ZavozediReq, then either
// inspect the objects that TransformRateSoReq builds or let IncrSpam build and count them against
// the test database.
class TransformTest : public testing::AMFixture {};

// "kind name count" per object, or the error text.
std::vector<std::string> Describe(const base::Result<EdgeObjects>& r) {
    // A failure becomes a single "error: " entry, so the tables can hold expected objects and
    // expected errors in the same column.
    if (!r) return {"error: " + r.error().Text()};
    std::vector<std::string> out;
    for (const auto& so : *r) {
        std::string line = constants::String(so->GetType()) + " " + so->GetName();
        // The list holds base pointers, so the concrete type decides which fields are printed. A
        // sender email gives type, name, domain, account and count; a script has no domain. An
        // empty account name shows up as two spaces, as in "script mail.php  4".
        if (auto* se = dynamic_cast<const SenderEmail*>(so.get())) {
            line += " " + se->Domain.Name + " " + se->Domain.Account.Name + " " + std::to_string(se->Count);
        } else if (auto* s = dynamic_cast<const Script*>(so.get())) {
            line += " " + s->Account.Name + " " + std::to_string(s->Count);
        }
        out.push_back(line);
    }
    return out;
}

// Walks through the choices made for a request. Accounts are checked before the recipient count,
// since null accounts with a count of 0 report the accounts. A forwarded request yields one object
// per sender info entry, or one for an account without entries. Otherwise a non-empty script name
// yields a script, and without one exactly one account with at most one sender info entry is
// accepted.
TEST_F(TransformTest, Requests) {
    struct Case {
        std::string json;
        std::vector<std::string> want;
    };
    // Missing parts are filled from the account name. With account "u" and no domain, the domain
    // becomes "u:UNMANAGED"; with no address either, the name is account, domain and suffix
    // joined: "u:u:UNMANAGED:UNMANAGED". With domain "v.com" it is "v:v.com:UNMANAGED". Null and
    // empty strings count as missing, and auth_name wins over mail_from. The recipient count is
    // not split: two senders in a request for 2 recipients get 2 each. One bad account in a
    // forwarded request fails the whole request.
    const std::vector<Case> cases = {
        {R"({"accounts":[],"rcpt_count":1})", {"error: empty accounts map"}},
        {R"({"accounts":null,"rcpt_count":0,"script_name":"s"})", {"error: empty accounts map"}},
        {R"({"rcpt_count":3})", {"error: empty accounts map"}},
        {R"({"accounts":[{"name":"u"}],"rcpt_count":0})", {"error: empty recipient count"}},
        {R"({"accounts":[{"name":"u"}],"rcpt_count":-2})", {"error: empty recipient count"}},
        // forwarded
        {R"({"forwarded":true,"rcpt_count":2,"accounts":[{"name":"u","sender_info":[]},{"name":""}]})",
         {"error: empty account name"}},
        {R"({"forwarded":true,"rcpt_count":2,"accounts":[{"name":"u","sender_info":[
            {"mail_from":"a@x.com","domain_name":"x.com"},{"mail_from":"b@y.com"}]}]})",
         {"sender_email a@x.com x.com u 2", "sender_email b@y.com u:UNMANAGED u 2"}},
        {R"({"forwarded":true,"rcpt_count":1,"accounts":[{"name":"u"},{"name":"v","sender_info":[
            {"mail_from":"","domain_name":"v.com"}]}]})",
         {"sender_email u:u:UNMANAGED:UNMANAGED u:UNMANAGED u 1", "sender_email v:v.com:UNMANAGED v.com v 1"}},
        // not forwarded
        {R"({"rcpt_count":1,"accounts":[{"name":"u"},{"name":"v"}]})",
         {"error: 2 is wrong accounts list size for the sender email payload"}},
        {R"({"rcpt_count":4,"script_name":"mail.php","accounts":[{"name":"u","sender_info":[{},{},{}]}]})",
         {"script mail.php u 4"}},
        {R"({"rcpt_count":4,"script_name":"mail.php","accounts":[{"name":""}]})", {"script mail.php  4"}},
        {R"({"rcpt_count":1,"script_name":"","accounts":[{"name":"u","sender_info":[{},{}]}]})",
         {"error: 2 is a wrong sender info map size for the sender email payload"}},
        {R"({"rcpt_count":1,"script_name":null,"accounts":[{"name":""}]})", {"error: empty account name"}},
        {R"({"rcpt_count":3,"auth_name":"auth@x.com","accounts":[{"name":"u","sender_info":[
            {"mail_from":"other@y.com","domain_name":"x.com"}]}]})",
         {"sender_email auth@x.com x.com u 3"}},
        {R"({"rcpt_count":1,"auth_name":null,"accounts":[{"name":"u"}]})",
         {"sender_email u:u:UNMANAGED:UNMANAGED u:UNMANAGED u 1"}},
        {R"({"rcpt_count":1,"auth_name":"","accounts":[{"name":"u","sender_info":[{"domain_name":null}]}]})",
         {"sender_email u:u:UNMANAGED:UNMANAGED u:UNMANAGED u 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A fresh request per case keeps fields from an earlier JSON text out of the next one.
        ZavozediReq req;
        auto st = base::json::Unmarshal(c.json, req);
        // Parsing has to succeed even for the refused requests, which ties the expected errors to
        // the transform and not to the JSON reader.
        SV_EXPECT_OK(st);
        EXPECT_EQ(Describe(TransformRateSoReq(&req)), c.want);
    }
    // A null request is a success with no objects; an error would have produced one "error: "
    // line.
    EXPECT_EQ(Describe(TransformRateSoReq(nullptr)), std::vector<std::string>{});
    ZavozediReq fractional;
    // A fractional count is rejected while parsing instead of being rounded to 2 or 3.
    EXPECT_FALSE(base::json::Unmarshal(R"({"accounts":[{"name":"u"}],"rcpt_count":2.5})", fractional));
}

TEST_F(TransformTest, CachedCopiesCarryTheRecipientCount) {
    // Must be on before the Populate calls below, which load the two objects that the transform is
    // then expected to find.
    config::Instance().SenderObject.CacheEnabled = true;
    const std::string acc = SeedAccount("u");
    SeedSenderEmail(acc, SeedDomain(acc, "x.com"), "a@x.com");
    SeedScript(acc, "mail.php");
    // The count of 1 differs from the 6 and 2 requested later, so a count left over from the
    // cached object would be noticed.
    SV_ASSERT_OK(NewSenderEmail("a@x.com", "x.com", "u", 1)->Populate(Ctx(), periodNone));
    SV_ASSERT_OK(NewScript("mail.php", "u", 1)->Populate(Ctx(), periodNone));
    ZavozediReq req;
    SV_ASSERT_OK(base::json::Unmarshal(
        R"({"rcpt_count":6,"auth_name":"a@x.com","accounts":[{"name":"u","sender_info":[{"domain_name":"x.com"}]}]})",
        req));
    auto objects = TransformRateSoReq(&req);
    SV_ASSERT_OK(objects);
    ASSERT_EQ(objects->size(), 1u);
    // The transform gets no context and the test does not call Populate on its result, so a
    // populated object here comes from the cache.
    EXPECT_TRUE((*objects)[0]->IsPopulated());
    // The cast is to a reference, so an object of the wrong kind throws std::bad_cast instead of
    // giving a null pointer to read through.
    EXPECT_EQ(dynamic_cast<SenderEmail&>(*(*objects)[0]).Count, 6);
    SV_ASSERT_OK(base::json::Unmarshal(R"({"rcpt_count":2,"script_name":"mail.php","accounts":[{"name":"u"}]})", req));
    objects = TransformRateSoReq(&req);
    SV_ASSERT_OK(objects);
    EXPECT_TRUE((*objects)[0]->IsPopulated());
    EXPECT_EQ(dynamic_cast<Script&>(*(*objects)[0]).Count, 2);
}

// Checks which stage refuses a request. The count bound comes first, then building the objects,
// then the increment, and the error prefix tells the last two apart. A script with an empty
// account name passes the transform, as in Requests, and fails only at the increment with "empty
// name".
TEST_F(TransformTest, IncrSpam) {
    struct Case {
        std::string json;
        std::string err;  // empty: succeeds
    };
    // Accepted counts run from 1 to 1000000. A count of 0 gives "wrong count" here, not the
    // transform's "empty recipient count", because the bound is tested earlier. The value
    // 4611686018427387904 is 2^62; it comes back unchanged in the message, so it was refused by
    // the bound and not cut down while parsing.
    const std::vector<Case> cases = {
        {R"({"accounts":[],"rcpt_count":1})", "increment spam failed cause build objects failed: empty accounts map"},
        // The verdict route's bound on the recipient count, before any object is made.
        {R"({"accounts":[{"name":"u"}],"rcpt_count":0})", "wrong count '0' in zavozedi request"},
        {R"({"accounts":[{"name":"u"}],"rcpt_count":-3,"auth_name":"a@x.com"})",
         "wrong count '-3' in zavozedi request"},
        {R"({"accounts":[{"name":"u"}],"rcpt_count":1000001,"auth_name":"a@x.com"})",
         "wrong count '1000001' in zavozedi request"},
        {R"({"accounts":[{"name":"u"}],"rcpt_count":4611686018427387904,"auth_name":"a@x.com"})",
         "wrong count '4611686018427387904' in zavozedi request"},
        {R"({"accounts":[{"name":""}],"rcpt_count":1,"script_name":"s.php"})", "failed to increment spam: empty name"},
        {R"({"accounts":[{"name":"u"}],"rcpt_count":1,"auth_name":"a@x.com"})", ""},
    };
    // The cases share one database. The successful request stays last because the zero checks
    // below count whole tables, and rows left by an earlier success would break them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        ZavozediReq req;
        SV_ASSERT_OK(base::json::Unmarshal(c.json, req));
        auto st = activitymonitor::IncrSpam(Ctx(), req);
        if (c.err.empty()) {
            SV_EXPECT_OK(st);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().Text(), c.err);
            if (c.err.starts_with("wrong count")) {
                // Shows that a count out of range is refused before an account or a statistics row
                // is written.
                EXPECT_EQ(One("SELECT COUNT(*) FROM so_accounts"), "0");
                EXPECT_EQ(One("SELECT COUNT(*) FROM so_stats"), "0");
            }
        }
    }
    {
        // In range at the bound: counted.
        ZavozediReq req;
        // The upper bound is inclusive: 1000000 passes, while 1000001 was refused above.
        SV_ASSERT_OK(
            base::json::Unmarshal(R"({"accounts":[{"name":"u"}],"rcpt_count":1000000,"auth_name":"b@x.com"})", req));
        SV_EXPECT_OK(activitymonitor::IncrSpam(Ctx(), req));
    }
    // Empties the log so that the final check sees only what the cancelled call writes, which must
    // be nothing.
    ClearLog();
    // The wrapped causes keep their identity.
    ZavozediReq req;
    SV_ASSERT_OK(base::json::Unmarshal(R"({"accounts":[{"name":"u"}],"rcpt_count":1,"script_name":"s.php"})", req));
    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancel();
    auto st = activitymonitor::IncrSpam(ctx, req);
    ASSERT_FALSE(st);
    // Callers can still recognise a cancellation by identity, whatever text is wrapped around it.
    EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{});
}

// Two objects come from one forwarded request, and the update of the first one fails. Both start
// with a ham count of 1, which makes any change to either row visible.
TEST_F(TransformTest, IncrSpamStopsAtTheFirstFailingObject) {
    const std::string u = SeedAccount("u"), v = SeedAccount("v");
    const std::string first = SeedSenderEmail(u, SeedDomain(u, "u.com"), "a@u.com");
    const std::string second = SeedSenderEmail(v, SeedDomain(v, "v.com"), "b@v.com");
    SeedStat(first, NowUnix(), 1, 0);
    SeedStat(second, NowUnix(), 1, 0);
    // The condition limits the trigger to the first object's row; the second could be updated
    // freely if it were reached.
    RaiseOn("first_fails", "BEFORE UPDATE ON so_stats", "locked", "OLD.so_id = '" + first + "'");
    ZavozediReq req;
    SV_ASSERT_OK(base::json::Unmarshal(R"({"forwarded":true,"rcpt_count":2,"accounts":[
        {"name":"u","sender_info":[{"mail_from":"a@u.com","domain_name":"u.com"}]},
        {"name":"v","sender_info":[{"mail_from":"b@v.com","domain_name":"v.com"}]}]})",
                                       req));
    auto st = activitymonitor::IncrSpam(Ctx(), req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "failed to increment spam: locked");
    // The second row still reads 1|0, so the failure ended the work before the next object was
    // counted.
    EXPECT_EQ(Rows("SELECT so_id, ham_count, spam_count FROM so_stats ORDER BY id"),
              (std::vector<std::string>{first + "|1|0", second + "|1|0"}));

    DropTrigger("first_fails");
    // Repeating the same request after the failure counts it once: ham goes from 1 to 0 and spam
    // from 0 to 2, the recipient count, in the existing rows.
    SV_ASSERT_OK(activitymonitor::IncrSpam(Ctx(), req));
    EXPECT_EQ(Rows("SELECT so_id, ham_count, spam_count FROM so_stats ORDER BY id"),
              (std::vector<std::string>{first + "|0|2", second + "|0|2"}));
}

}  // namespace
}  // namespace sv::models::am
