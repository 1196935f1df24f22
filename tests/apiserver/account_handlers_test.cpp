// The account, default-settings and server-setting routes: their body readers, and the handlers over the router
// with the real quarantine model under them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apiserver/account_settings.h"
#include "apiserver/fakes.h"
#include "base/json/writer.h"
#include "models/incoming/config.h"
#include "models/incoming/config_manager.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::apiserver {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// What a reader made of a body, as one line: "limit_bytes=5 releases_limit=0", or "error: <text>".
std::string decoded(const std::string& decoder, const std::string& body) {
    auto error = [](const base::Error& e) { return "error: " + e.Text(); };
    if (decoder == "put") {
        // The account name is fixed and does not show in the result; only the body varies between
        // rows.
        auto u = decodeAccountSettingsBody(body, "n1");
        if (!u) return error(u.error());
        std::string out;
        // Prints a key only if the reader recorded it as sent, which tells an explicit 0 from an
        // absent key. The order of the output is that of the three calls below, not that of the
        // body.
        auto add = [&](std::string_view key, int64_t v) {
            if (!u->sent.contains(key)) return;
            if (!out.empty()) out += ' ';
            out += std::string(key) + "=" + std::to_string(v);
        };
        add("limit_bytes", u->account.LimitBytes);
        add("releases_limit", u->account.ReleasesLimit);
        add("incoming_filtration_enabled", u->account.IncomingFiltrationEnabled);
        return out;
    }
    if (decoder == "defaults") {
        // Entries are printed in the order the reader kept them, duplicates included, so a
        // reordering or merging reader would fail the table.
        auto d = decodeDefaultSettingsBody(body, log::Instance());
        if (!d) return error(d.error());
        std::string out;
        for (const auto& s : d->Settings)
            out += (out.empty() ? "" : " ") + s.Setting + "=" + std::to_string(s.IntValue);
        return out;
    }
    if (decoder == "config") {
        models::incoming::Config c;
        if (auto st = base::json::Unmarshal(body, c); !st) return error(st.error());
        return "state=" + c.State + " disabled=" + base::json::Marshal(c.DisabledAccounts).value();
    }
    // "attach <content type>"
    const std::string contentType = decoder.size() > 7 ? decoder.substr(7) : "";
    // Dropping seven characters removes "attach " and keeps any further space, so the reader
    // itself has to trim it. A plain "attach" is only six characters long and stands for a missing
    // content type. The local fs hides the namespace alias of that name from here on.
    auto fs = bindFilteringSettings(contentType, body);
    if (!fs) return error(fs.error());
    return fs->AllowWindowsExecutableAttachments ? "allow" : "deny";
}

// Pins the four body readers against one another, because they differ in strictness. The account
// PUT and the defaults POST refuse anything after the first JSON value, while the attachment
// reader ignores a tail. An empty body is an error for all four, but a body of null is an error
// only for the defaults, where it means an empty list.
TEST(AccountBodies, DecoderTable) {
    struct Case {
        std::string decoder, body, want;
    };
    // The attachment rows cut the content type at the semicolon and trim it, and accept
    // text/javascript as well as application/json. The comparison respects case, so
    // application/JSON is answered with 415.
    const std::string json = "attach application/json";
    // In the PUT rows the last occurrence of a key decides, null included: 5 then null leaves
    // limit_bytes unsent, null then 5 sends 5. JSON keys match in any case and are recorded under
    // their lower-case name, but setting names in the defaults list must match exactly:
    // Limit_bytes with -2 is reported as undefined, not as negative. 1e3 is refused although its
    // value is whole, and the message shows it as 1000. The int64 range ends at
    // 9223372036854775807, so one more is refused.
    const std::vector<Case> cases = {
        // the account PUT: only keys present and not null are sent
        {"put", "{}", ""},
        {"put", "null", ""},
        {"put", R"({"releases_limit": null})", ""},
        {"put", R"({"limit_bytes": 5, "limit_bytes": null})", ""},
        {"put", R"({"limit_bytes": null, "limit_bytes": 5})", "limit_bytes=5"},
        {"put", R"({"LIMIT_BYTES": 1000, "releases_limit": 0, "other": "x"})", "limit_bytes=1000 releases_limit=0"},
        {"put", R"({"incoming_filtration_enabled": 0})", "incoming_filtration_enabled=0"},
        {"put", R"({"limit_bytes": -9223372036854775808})", "limit_bytes=-9223372036854775808"},
        {"put", R"({"limit_bytes": "10"})",
         "error: json: cannot unmarshal string into field putAccountSettingsReq.limit_bytes of type int64"},
        {"put", R"({"releases_limit": 1.5})",
         "error: json: cannot unmarshal number 1.5 into field putAccountSettingsReq.releases_limit of type int64"},
        {"put", R"({"releases_limit": 1e3})",
         "error: json: cannot unmarshal number 1000 into field putAccountSettingsReq.releases_limit of type int64"},
        {"put", R"({"limit_bytes": 9223372036854775808})",
         "error: json: cannot unmarshal number 9223372036854775808 into field putAccountSettingsReq.limit_bytes of "
         "type int64"},
        {"put", "", "error: unexpected end of JSON input"},
        {"put", R"({"limit_bytes": 1} {})", "error: invalid character '{' after top-level value"},
        // the defaults POST: the list as sent, then checked in order, the name before the value
        {"defaults",
         R"({"settings":[{"setting":"releases_limit","int_value":0},{"setting":"limit_bytes","int_value":2048},{"setting":"limit_bytes","int_value":7}]})",
         "releases_limit=0 limit_bytes=2048 limit_bytes=7"},
        // -1 ("take the default") means nothing as a default of the quota or the release limit
        {"defaults", R"({"settings":[{"setting":"incoming_filtration_enabled","int_value":-1}]})",
         "incoming_filtration_enabled=-1"},
        {"defaults", R"({"settings":[{"setting":"limit_bytes","int_value":-1}]})",
         "error: setting \"limit_bytes\" has vallue -1 (less than zero)"},
        {"defaults",
         R"({"settings":[{"setting":"limit_bytes","int_value":0},{"setting":"releases_limit","int_value":-1}]})",
         "error: setting \"releases_limit\" has vallue -1 (less than zero)"},
        {"defaults", R"({"settings":[]})", "error: settings are empty"},
        {"defaults", R"({"settings":null})", "error: settings are empty"},
        {"defaults", "{}", "error: settings are empty"},
        {"defaults", "null", "error: settings are empty"},
        {"defaults", R"({"settings":[{"setting":"limit_bytes","int_value":-2}]})",
         "error: setting \"limit_bytes\" has vallue -2 (less than zero)"},
        {"defaults", R"({"settings":[{"setting":"Limit_bytes","int_value":-2},{"setting":"x","int_value":1}]})",
         "error: undefined setting 'Limit_bytes'"},
        {"defaults", R"({"settings":[{"setting":"releases_limit","int_value":-5},{"setting":"x","int_value":1}]})",
         "error: setting \"releases_limit\" has vallue -5 (less than zero)"},
        {"defaults", R"({"settings":[{"setting":"limit_bytes","int_value":"1"}]})",
         "error: failed to unmarshal body: json: cannot unmarshal string into field "
         "AccountDefaultSetting.settings.int_value of "
         "type int64"},
        {"defaults", "", "error: failed to unmarshal body: unexpected end of JSON input"},
        {"defaults", R"({"settings":[{"setting":"limit_bytes","int_value":1}]}x)",
         "error: failed to unmarshal body: invalid character 'x' after top-level value"},
        // the incoming-filtration file's record
        {"config", R"({"STATE":"enabled","state":"disabled","disabled_accounts":["a"],"x":1})",
         "state=disabled disabled=[\"a\"]"},
        {"config", "null", "state= disabled=[]"},
        {"config", R"({"state":true})", "error: json: cannot unmarshal bool into field Config.state of type string"},
        {"config", " ", "error: unexpected end of JSON input"},
        // the attachment switch: the media type decides, then the first JSON value
        {json, R"({"allow_windows_executable_attachments": true})", "allow"},
        {"attach  application/json ; charset=utf-8", R"({"allow_windows_executable_attachments": true} tail)", "allow"},
        {"attach text/javascript", R"({"ALLOW_windows_executable_attachments": true})", "allow"},
        {json, "{}", "deny"},
        {json, "null", "deny"},
        {json, "", "error: code=400, message=Request body can't be empty"},
        {json, R"({"allow_windows_executable_attachments": 1})",
         "error: json: cannot unmarshal number into field FilteringSettings.allow_windows_executable_attachments of "
         "type "
         "bool"},
        {json, "{", "error: unexpected end of JSON input"},
        {"attach", "{}", "error: code=415, message=Unsupported Media Type"},
        {"attach application/JSON", "{}", "error: code=415, message=Unsupported Media Type"},
        {"attach application/xml", "<FilteringSettings/>", "error: code=415, message=Unsupported Media Type"},
        {"attach application/x-www-form-urlencoded", "allow_windows_executable_attachments=true",
         "error: code=415, message=Unsupported Media Type"},
    };
    // The decoder and body are printed on failure, since rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(decoded(c.decoder, c.body), c.want) << c.decoder << " " << c.body;
}

TEST(AccountBodies, SinceDays) {
    // An empty value means 7 days, whereas "0" stays 0. Signs are accepted, but spaces and
    // fractions are not. The upper bound is that of int64; one above it gets a range error instead
    // of a syntax error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "7"},
        {"0", "0"},
        {"30", "30"},
        {"-3", "-3"},
        {"+4", "4"},
        {"9223372036854775807", "9223372036854775807"},
        {"x", "strconv.Atoi: parsing \"x\": invalid syntax"},
        {"1.5", "strconv.Atoi: parsing \"1.5\": invalid syntax"},
        {" 1", "strconv.Atoi: parsing \" 1\": invalid syntax"},
        {"9223372036854775808", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
    };
    for (const auto& [in, want] : cases) {
        auto d = parseSinceDays(in);
        // A parsed number is turned back into text so that values and errors share one column,
        // which is why "+4" is expected as "4".
        EXPECT_EQ(d ? std::to_string(*d) : d.error().Text(), want) << in;
    }
}

// The JSON is compared as text, so key order and indentation are part of the contract here.
// Outgoing usage is not set and its key is left out, while the incoming_filtration_enabled value
// of 0 is still written: inside a setting, zero is a real choice.
TEST(AccountSettingsJSON, KeysAndOrder) {
    models::Account a;
    a.Name = "u";
    a.LimitBytes = 104857600;
    // Only this flag is raised, so "default": true may appear under limit_bytes alone.
    a.IsDefaultLimitBytes = true;
    a.ReleasesLimit = 3;
    a.IncomingFiltrationEnabled = 0;
    a.UsedBytesIn = 9;
    EXPECT_EQ(
        base::json::MarshalIndent(toNewAccount(a)).value(),
        "{\n    \"name\": \"u\",\n    \"used_bytes_in\": 9,\n    \"limit_bytes\": {\n        \"value\": 104857600,\n"
        "        \"default\": true\n    },\n    \"releases_limit\": {\n        \"value\": 3,\n        \"default\": "
        "false\n    },\n    \"incoming_filtration_enabled\": {\n        \"value\": 0,\n        \"default\": false\n"
        "    }\n}");
    // With nothing filled in, releases_limit is written as null while the other keys vanish.
    EXPECT_EQ(base::json::Marshal(AccountSettings{}).value(), R"({"releases_limit":null})");
    // No account response gives no answer object, but an empty response gives an object with an
    // empty list. The routes keep this difference: an unknown account has an empty body, an empty
    // account list does not.
    EXPECT_FALSE(toNewAccountResponse(std::nullopt).has_value());
    EXPECT_EQ(base::json::Marshal(*toNewAccountResponse(models::AccountResponse{})).value(),
              R"({"items":[],"max_count":0})");
}

// ---- over the router ----

// The process's incoming-filtration manager reads its path once.
const std::string& IncomingPath() {
    // The initialiser runs once and stores the path in the configuration as it does so. The first
    // call therefore has to come before the manager is first asked for. The directory is static
    // too, so it outlasts the single test that happened to create it.
    static const std::string path = [] {
        static sv::testing::TempDir dir;
        std::string p = dir.File("incoming.json");
        config::Instance().Environment.IncomingConfigFile = p;
        return p;
    }();
    return path;
}

// A client whose reads and writes of the attachment switch both fail, to drive the 500 answers of
// the settings route. The other calls succeed with empty results.
class FailingRspamd final : public rspamd::Client {
public:
    base::Result<rspamd::stat::FilteringSettings> GetFilteringSettings(const base::Context&) const override {
        return base::Fail(base::Error("unexpected status code 500"));
    }
    base::Result<std::vector<rspamd::stat::RspamdHistoryResp>> GetHistory() const override { return {}; }
    base::Result<std::vector<rspamd::stat::RspamdIncomingStatResp>> GetIncomingStats(
        const base::Context&) const override {
        return {};
    }
    base::Status LearnHam(const base::Context&, const std::string&) const override { return base::Ok(); }
    base::Status PostExecutableAttachmentsFilteringSettings(const base::Context&, bool) const override {
        // Counted before failing, so a test can tell a write that reached the client from one
        // refused earlier. The counter is mutable because the interface's method is const.
        ++posts;
        return base::Fail(base::Error("unexpected status code 500"));
    }
    base::Result<rspamd::stat::StatResetResp> StatReset() const override { return {}; }
    mutable int posts = 0;
};

// Puts the routes over a test database and a shared incoming-filtration file. The path is the same
// for all tests in the process, so the file is cleared both before and after each one to keep
// state from passing between them.
class AccountRoutes : public models::testing::ModelsDB {
protected:
    void SetUp() override {
        models::testing::ModelsDB::SetUp();
        // remove_all is needed because IncomingSwitch leaves a directory at this path. Evaluating
        // IncomingPath() here also sets the configuration before ManagerInstance() is called
        // below.
        fs::remove_all(IncomingPath());
        auto* mgr = dynamic_cast<models::incoming::defaultConfigManager*>(&models::incoming::ManagerInstance());
        // If the manager had been created earlier with another path, the tests would write a file
        // it does not read. Stopping here makes that cause visible.
        ASSERT_TRUE(mgr != nullptr && mgr->ConfigFile() == IncomingPath());
    }
    void TearDown() override {
        fs::remove_all(IncomingPath());
        models::testing::ModelsDB::TearDown();
    }
    static std::string url(std::string_view rest) { return "/quarantine/api/v1" + std::string(rest); }
    // Sends a request as root through the whole router, access steps included. Extra headers are
    // added on top of those AsUser gives the request.
    Response Root(std::string method, std::string_view rest, std::string body = {}, Headers h = {}) {
        Request r = f_.AsUser("root", std::move(method), url(rest), std::move(body));
        for (const auto& [k, v] : h.All()) r.headers.Add(k, v);
        return f_.Serve(std::move(r));
    }

    testing::Fixture f_;
};

TEST_F(AccountRoutes, ReadsOfAccounts) {
    // An unknown account is not a 404: the answer is 200 with no body and no content type. The
    // empty list below, by contrast, is a full JSON object.
    auto w = Root("GET", "/accounts/ghost/settings");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "");
    EXPECT_FALSE(w.Header().Has("Content-Type"));

    w = Root("GET", "/accounts");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\n    \"items\": [],\n    \"max_count\": 0\n}");

    // A stored limit of -1 means "take the default" and reads back as 104857600 with default true.
    // The releases_limit of 3 is the account's own, so its flag is false.
    models::testing::Exec(
        "INSERT INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in, releases_limit) "
        "VALUES ('u1', -1, 10, 0, 3)");
    models::testing::Exec("INSERT INTO ast (account_name, state) VALUES ('u1', 'active')");
    w = Root("GET", "/accounts/u1/settings");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    // Parsed values are compared, so layout does not matter. used_bytes_in is 0 in the row and has
    // no key in the answer.
    EXPECT_EQ(base::json::Parse(w.Body()).value(), base::json::Parse(R"({"items": [{"name": "u1", "used_bytes_out": 10,
        "limit_bytes": {"value": 104857600, "default": true}, "releases_limit": {"value": 3, "default": false},
        "incoming_filtration_enabled": {"value": 1, "default": true}}], "max_count": 1})")
                                                       .value());
    // The name filter finds "u1" from a capital "U", so it ignores case and matches part of a
    // name. A limit that is not a number does not fail the request.
    w = Root("GET", "/accounts?account_name=U&order_by=account_name-&limit=x");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_NE(w.Body().find("\"max_count\": 1"), std::string::npos);

    // "ast" has no key: a second row makes two accounts of one name.
    models::testing::Exec("INSERT INTO ast (account_name, state) VALUES ('u1', 'blocked')");
    // One name must give at most one account here; two are treated as a server error instead of
    // picking either.
    auto twice = Root("GET", "/accounts/u1/settings");
    EXPECT_EQ(twice.Status(), 500);
    EXPECT_EQ(twice.Body(), "");
}

TEST_F(AccountRoutes, WritesOfAccounts) {
    std::ofstream(IncomingPath()) << R"({"state":"enabled"})";
    // Only one setting is sent. The write has to reach three places: the answer, the table row and
    // the filtration file.
    auto w = Root("PUT", "/accounts/a/settings", R"({"incoming_filtration_enabled":0})");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(base::json::Parse(w.Body()).value()["incoming_filtration_enabled"],
              base::json::Parse(R"({"value": 0, "default": false})").value());
    EXPECT_EQ(models::testing::Rows("SELECT incoming_filtration_enabled FROM al WHERE account_name = 'a'"),
              Strings{"0"});
    // The account joins disabled_accounts while the state already in the file is kept, so the
    // update rewrites the record without losing its other field.
    EXPECT_EQ(sv::testing::ReadFile(IncomingPath()),
              "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"a\"\n    ]\n}");

    // A wrong type, an empty body and a second JSON value are all the client's error, so they
    // answer 400 before anything is stored.
    EXPECT_EQ(Root("PUT", "/accounts/a/settings", R"({"limit_bytes":"10"})").Status(), 400);
    EXPECT_EQ(Root("PUT", "/accounts/a/settings", "").Status(), 400);
    EXPECT_EQ(Root("PUT", "/accounts/a/settings", "{} {}").Status(), 400);

    // Account "n" has no row yet, so the reset creates one. The answer shows the effective values,
    // while the row below holds -1 three times; a later change of the defaults can then still
    // apply to it.
    w = Root("PATCH", "/accounts/n/settings/reset");
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(base::json::Parse(w.Body()).value(), base::json::Parse(R"({"name": "n",
        "limit_bytes": {"value": 104857600, "default": true}, "releases_limit": {"value": 5, "default": true},
        "incoming_filtration_enabled": {"value": 1, "default": true}})")
                                                       .value());
    EXPECT_EQ(models::testing::Rows("SELECT limit_bytes, releases_limit, incoming_filtration_enabled FROM al WHERE "
                                    "account_name = 'n'"),
              Strings{"-1|-1|-1"});

    // Deleting is repeatable: an account that has no row also answers 200.
    EXPECT_EQ(Root("DELETE", "/accounts/n/settings").Status(), 200);
    EXPECT_EQ(Root("DELETE", "/accounts/never/settings").Status(), 200);
    // The row of "n" is gone and "a" is untouched, so the deletion is limited to the named
    // account.
    EXPECT_EQ(models::testing::Rows("SELECT account_name FROM al"), Strings{"a"});

    // An upsert that fails answers 500 with no body.
    db::Close();
    // This comes last because the closed database would fail the checks above as well.
    w = Root("PUT", "/accounts/b/settings", R"({"limit_bytes":1000})");
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), "");
}

TEST_F(AccountRoutes, DefaultSettings) {
    // Read before any change, these are the starting defaults, in a fixed order: 100 MiB for the
    // limit (100 * 1048576 = 104857600), 5 releases and filtration on.
    auto w = Root("GET", "/accounts/settings/default");
    EXPECT_EQ(
        w.Body(),
        "{\n    \"settings\": [\n        {\n            \"setting\": \"limit_bytes\",\n            \"int_value\": "
        "104857600\n        },\n        {\n            \"setting\": \"releases_limit\",\n            "
        "\"int_value\": 5\n        },\n        {\n            \"setting\": \"incoming_filtration_enabled\",\n  "
        "          \"int_value\": 1\n        }\n    ]\n}");

    // The answer is the request's own list, duplicates and order kept.
    const std::string sent =
        R"({"settings":[{"setting":"releases_limit","int_value":0},{"setting":"limit_bytes","int_value":1},)"
        R"({"setting":"limit_bytes","int_value":2048}]})";
    w = Root("POST", "/accounts/settings/default", sent);
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(base::json::Parse(w.Body()).value(), base::json::Parse(sent).value());
    // limit_bytes was sent as 1 and then 2048, and the later value is the one stored.
    // incoming_filtration_enabled was not in the list and keeps its 1.
    EXPECT_EQ(models::testing::Rows("SELECT setting, int_value FROM account_default_settings ORDER BY setting"),
              (Strings{"incoming_filtration_enabled|1", "limit_bytes|2048", "releases_limit|0"}));
    // The cached defaults have to follow the table; otherwise accounts that take the default would
    // go on showing the old limit.
    EXPECT_EQ(models::CachedAccountDefaults().LimitBytes(), 2048);

    // Covers an empty list, an unknown name, negative values, no body, and an array where an
    // object is expected. The client learns only the status, as the answer has no body.
    for (const std::string bad : {R"({"settings":[]})", R"({"settings":[{"setting":"x","int_value":1}]})",
                                  R"({"settings":[{"setting":"limit_bytes","int_value":-2}]})",
                                  R"({"settings":[{"setting":"limit_bytes","int_value":-1}]})",
                                  R"({"settings":[{"setting":"releases_limit","int_value":-1}]})", "", "[]"}) {
        w = Root("POST", "/accounts/settings/default", bad);
        EXPECT_EQ(w.Status(), 400) << bad;
        EXPECT_EQ(w.Body(), "") << bad;
    }
    // Update's own failure is the server's.
    models::testing::Exec("DELETE FROM account_default_settings WHERE setting = 'limit_bytes'");
    // The body is the one accepted earlier, so only the missing row can make it fail: Update needs
    // the setting's row to exist. That makes it a 500 and not a 400.
    EXPECT_EQ(Root("POST", "/accounts/settings/default", sent).Status(), 500);
}

TEST_F(AccountRoutes, IncomingStatistics) {
    auto w = Root("GET", "/server/incoming/stat");
    // max_count repeats the number of days asked for, 7 by default, and does not count items.
    EXPECT_EQ(w.Body(), "{\n    \"items\": [],\n    \"max_count\": 7\n}");
    models::testing::Exec(
        "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES "
        "('u1', 'a.com', 2, 3), ('u1', 'b.com', 1, 1)");
    // An explicit 0 days is kept as 0, not replaced by the default, and still covers the rows just
    // inserted.
    auto v = base::json::Parse(Root("GET", "/server/incoming/stat?with_accounts=true&since_days=0").Body()).value();
    EXPECT_EQ(v["max_count"], 0);
    ASSERT_EQ(v["items"].size(), 1u);
    // Spam sums the reject column, 2 + 1 = 3, and ham the no_action column, 3 + 1 = 4, which gives
    // the total of 7.
    EXPECT_EQ(v["items"][0]["spam"], 3);
    EXPECT_EQ(v["items"][0]["ham"], 4);
    EXPECT_EQ(v["items"][0]["total"], 7);
    // A breakdown that was not asked for is an empty list, not a missing key.
    EXPECT_EQ(v["items"][0]["domains"], base::json::Value::array());
    // The account breakdown has one entry per stored row and is not merged by name, so u1 appears
    // twice: 3 + 2 = 5 for a.com and 1 + 1 = 2 for b.com.
    EXPECT_EQ(v["items"][0]["accounts"], base::json::Parse(R"([{"name":"u1","total":5,"ham":3,"spam":2},
        {"name":"u1","total":2,"ham":1,"spam":1}])")
                                             .value());
    EXPECT_EQ(Root("GET", "/server/incoming/stat?since_days=x").Status(), 400);

    v = base::json::Parse(Root("GET", "/accounts/u1/incoming-stat?with_domains=true&since_days=30").Body()).value();
    EXPECT_EQ(v.begin().key(), "account");
    EXPECT_EQ(v["account"], "u1");
    EXPECT_EQ(v["max_count"], 30);
    EXPECT_EQ(v["items"][0]["domains"].size(), 2u);
    EXPECT_EQ(v["items"][0]["accounts"], base::json::Value::array());
    // The flag has to be written "true"; "True" counts as not set and does not cause an error.
    v = base::json::Parse(Root("GET", "/accounts/u1/incoming-stat?with_domains=True").Body()).value();
    EXPECT_EQ(v["items"][0]["domains"], base::json::Value::array());
    EXPECT_EQ(Root("GET", "/accounts/u1/incoming-stat?since_days=1.5").Status(), 400);

    // The account itself may read its own, nobody else's.
    EXPECT_EQ(f_.Serve(f_.AsUser("u1", "GET", url("/accounts/u1/incoming-stat"))).Status(), 200);
    EXPECT_EQ(f_.Serve(f_.AsUser("u2", "GET", url("/accounts/u1/incoming-stat"))).Status(), 403);
    // The server-wide statistics are for root alone, even where the account could read the same
    // numbers under its own route.
    EXPECT_EQ(f_.Serve(f_.AsUser("u1", "GET", url("/server/incoming/stat"))).Status(), 403);
}

TEST_F(AccountRoutes, IncomingSwitch) {
    // Without a file, filtration counts as off, and this is not an error. The file is read again
    // on each request, so writing it changes the next answer without a restart.
    EXPECT_EQ(Root("GET", "/server/incoming/is-enabled").Body(), "{\n    \"is_enabled\": false\n}");
    std::ofstream(IncomingPath()) << R"({"state":"enabled"})";
    EXPECT_EQ(Root("GET", "/server/incoming/is-enabled").Body(), "{\n    \"is_enabled\": true\n}");
    fs::remove(IncomingPath());
    // A directory at the path makes the read itself fail. That must answer 500, so a broken
    // configuration is not mistaken for a disabled one.
    fs::create_directory(IncomingPath());
    auto w = Root("GET", "/server/incoming/is-enabled");
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), "");
}

TEST_F(AccountRoutes, AttachmentSwitchAndUsers) {
    auto w = Root("GET", "/settings");
    EXPECT_EQ(w.Body(), "{\n    \"allow_windows_executable_attachments\": false\n}");
    Headers json;
    json.Add("Content-Type", "application/json; charset=utf-8");
    const std::string body = R"({"allow_windows_executable_attachments":true})";
    w = Root("PUT", "/settings", body, json);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\n    \"allow_windows_executable_attachments\": true\n}");
    // A second read returns what the PUT stored, so the first answer was not merely an echo of the
    // body.
    EXPECT_EQ(Root("GET", "/settings").Body(), w.Body());
    // Without a content type the body reader reports 415, but the route answers 400.
    EXPECT_EQ(Root("PUT", "/settings", body).Status(), 400);

    // Held here as well as by the server, so that the counter can be read after the dependencies
    // have been moved away.
    auto failing = std::make_shared<FailingRspamd>();
    ServerDeps deps;
    // The second server shares the fixture's users; requests made by f_.AsUser are then recognised
    // as root and get past the access steps to the failing client.
    deps.userProvider = f_.users;
    deps.rspamdClient = failing;
    deps.samples = f_.sink;
    auto s = NewAPIHTTPServer("v1", "127.0.0.1:0", "", "tok123", f_.ctrl, std::move(deps));
    SV_ASSERT_OK(s);
    // The GET needs no headers, while the PUT needs the JSON content type: without it the request
    // would stop at 400 and never reach the client.
    for (auto [method, hdrs] : {std::pair{"GET", Headers{}}, std::pair{"PUT", json}}) {
        Request r = f_.AsUser("root", method, url("/settings"), body);
        for (const auto& [k, v] : hdrs.All()) r.headers.Add(k, v);
        Response out;
        (*s)->ServeHTTP(out, r);
        EXPECT_EQ(out.Status(), 500) << method;
    }
    // The failed write was tried once and not repeated, and the GET caused none.
    EXPECT_EQ(failing->posts, 1);

    w = Root("GET", "/unix-users");
    EXPECT_EQ(w.Status(), 200);
    // The list depends on the machine running the test, so only its properties are checked: an
    // array, sorted, without root.
    auto users = base::json::Parse(w.Body()).value()["items"];
    EXPECT_TRUE(users.is_array());
    for (const auto& u : users) EXPECT_NE(u, "root");
    EXPECT_TRUE(std::is_sorted(users.begin(), users.end()));

    EXPECT_EQ(f_.Serve(f_.AsUser("u1", "GET", url("/unix-users"))).Status(), 403);
    // An ordinary user may read its own statistics but not change its own settings, since it could
    // then raise its own limits.
    EXPECT_EQ(f_.Serve(f_.AsUser("u1", "PUT", url("/accounts/u1/settings"), "{}")).Status(), 403);
}

}  // namespace
}  // namespace sv::apiserver
