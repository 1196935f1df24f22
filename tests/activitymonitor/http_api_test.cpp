/*
 * Exercises HTTPAPI's whitelist and limit calls against the fixture's database, checking returned
 * errors together with the stored rows. PostWhitelist handles a batch of entries, GetWhitelisted
 * reads the result back, and WhitelistOperation and UpdateLimit each change one object. The api
 * object is created on first use and shared by the calls within a test.
 */
#include "activitymonitor/http_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.h"
#include "models/am/am_fixture.h"
#include "models/am/errors.h"
#include "testing/status.h"

namespace sv::activitymonitor {
namespace {

namespace am = models::am;

class HTTPAPITest : public am::testing::AMFixture {
protected:
    // Made after the fixture installed its logger.
    HTTPAPI& api() {
        // An empty plugin list is enough, as none of these tests analyzes a request.
        if (!api_) api_ = std::make_unique<HTTPAPI>(std::make_unique<Zavozedi>(std::vector<std::unique_ptr<Plugin>>{}));
        return *api_;
    }
    std::unique_ptr<HTTPAPI> api_;
};

TEST_F(HTTPAPITest, PostWhitelistKeepsGoingAndReturnsTheLastFailure) {
    // The bad entry sits in the middle: the domain after it must still be stored, and that later
    // success must not clear the error.
    auto st = api().PostWhitelist(Ctx(), "add", {{"email", "a@x.test"}, {"email", ""}, {"domain", "x.test"}});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), am::ErrEmptyName())) << st.error().Text();
    // The request type "email" is stored as sender_email.
    EXPECT_EQ(Rows("SELECT so_type, so_name, list_type, expiration_date FROM so_white_black_list ORDER BY so_name"),
              (std::vector<std::string>{"sender_email|a@x.test|1|1893456000", "domain|x.test|1|1893456000"}));
    EXPECT_EQ(LogFields("whitelist operation failed").size(), 1u);

    auto listed = api().GetWhitelisted(Ctx());
    SV_ASSERT_OK(listed);
    EXPECT_EQ(base::json::Marshal(*listed).value(), R"({"emails":["a@x.test"],"domains":["x.test"]})");

    SV_EXPECT_OK(api().PostWhitelist(Ctx(), "other", {{"email", "a@x.test"}}));
    SV_EXPECT_OK(api().PostWhitelist(Ctx(), "remove", {{"email", "a@x.test"}, {"domain", "x.test"}}));
    // With nothing listed, both keys are left out rather than written as empty arrays.
    EXPECT_EQ(base::json::Marshal(api().GetWhitelisted(Ctx()).value()).value(), "{}");
}

TEST_F(HTTPAPITest, WhitelistOperationAndUpdateLimitErrors) {
    auto bad = api().WhitelistOperation(Ctx(), "toggle", "sender_email", "a@x.test");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "unknown wb operation: toggle");
    // The verbs here are create and delete, where PostWhitelist takes add and remove.
    SV_ASSERT_OK(api().WhitelistOperation(Ctx(), "create", "sender_email", "a@x.test"));
    EXPECT_EQ(One("SELECT expiration_date FROM so_white_black_list"), "1893456000");
    SV_ASSERT_OK(api().WhitelistOperation(Ctx(), "delete", "sender_email", "a@x.test"));
    EXPECT_EQ(One("SELECT COUNT(*) FROM so_white_black_list"), "0");

    auto kind = api().UpdateLimit(Ctx(), "nosuch", "id", {5});
    ASSERT_FALSE(kind.has_value());
    EXPECT_TRUE(kind.error().SameAs(am::ErrUnknownSenderObjectType()));
    // The type is valid this time, so the failure comes from the id having no row.
    auto missing = api().UpdateLimit(Ctx(), "account", "no-such-id", {5});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().SameAs(am::ErrSenderObjectDoesNotExist()));
    const auto id = SeedAccount("acme");
    SV_ASSERT_OK(api().UpdateLimit(Ctx(), "account", id, {5}));
    EXPECT_EQ(One("SELECT limits FROM so_accounts"), "5");
}

}  // namespace
}  // namespace sv::activitymonitor
