// Accounts: the record, its row writers, its JSON, and the exact lookup and search.
#include "models/account.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/writer.h"
#include "models/account_params.h"
#include "models/errors.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Count;
using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

// prepareForInsert changes the record itself, so the checks read the fields of the same object
// after the call.
TEST(AccountPrepareForInsert, NormalisesLimitsAndDerivesTheState) {
    struct Case {
        int64_t limit, releases, usedOut, usedIn;
        int64_t wantLimit, wantReleases;
        std::string wantState;
    };
    // Usage equal to the quota already blocks: 100 of 100 is blocked, 99 of 100 is active even
    // with 1000 incoming. Limits of 0 or below become -1, and an account without its own quota
    // stays active even at 1 << 30 bytes used.
    const std::vector<Case> cases = {
        {100, 5, 100, 0, 100, 5, "blocked"},    {100, 5, 99, 1000, 100, 5, "active"},  // only the outgoing usage counts
        {-1, -1, 1 << 30, 0, -1, -1, "active"}, {0, 0, 5, 0, -1, -1, "active"},
        {-7, -3, 0, 0, -1, -1, "active"},       {10, 1, 11, 0, 10, 1, "blocked"},
    };
    for (const auto& c : cases) {
        Account a{.Name = "u",
                  .LimitBytes = c.limit,
                  .UsedBytesOut = c.usedOut,
                  .UsedBytesIn = c.usedIn,
                  .ReleasesLimit = c.releases};
        auto objects = a.prepareForInsert();
        SV_ASSERT_OK(objects);
        // One object for the al row and one for the ast row.
        EXPECT_EQ(objects->size(), 2u);
        EXPECT_EQ(a.LimitBytes, c.wantLimit) << c.limit;
        EXPECT_EQ(a.ReleasesLimit, c.wantReleases) << c.releases;
        EXPECT_EQ(a.State, c.wantState) << c.limit << "/" << c.usedOut;
    }
    Account unnamed;
    auto objects = unnamed.prepareForInsert();
    ASSERT_FALSE(objects.has_value());
    EXPECT_TRUE(base::Is(objects.error(), ErrAccountNameIsEmpty()));
}

// Equal decides whether an update has anything to write, so the fields it leaves out matter as
// much as those it compares.
TEST(AccountRecord, EqualAndUsedBytesForDirection) {
    const Account a{.Name = "u",
                    .LimitBytes = 1,
                    .UsedBytesOut = 2,
                    .UsedBytesIn = 3,
                    .State = "active",
                    .ReleasesLimit = 4,
                    .IncomingFiltrationEnabled = 5};
    // Usage, the switch and the default flags may differ without making two records unequal.
    Account b = a;
    b.UsedBytesOut = 9;
    b.UsedBytesIn = 9;
    b.IncomingFiltrationEnabled = 0;
    b.IsDefaultLimitBytes = true;
    EXPECT_TRUE(a.Equal(b));
    // Each change touches a single compared field, so dropping any one of the four from the
    // comparison fails here.
    for (auto change : std::vector<std::function<void(Account&)>>{
             [](Account& x) { x.Name = "v"; }, [](Account& x) { x.LimitBytes = 2; },
             [](Account& x) { x.ReleasesLimit = 1; }, [](Account& x) { x.State = "blocked"; }}) {
        Account c = a;
        change(c);
        EXPECT_FALSE(a.Equal(c));
    }
    EXPECT_EQ(a.UsedBytesForDirection(EmailDirection::Out), 2);
    EXPECT_EQ(a.UsedBytesForDirection(EmailDirection::In), 3);
    EXPECT_EQ(a.UsedBytesForDirection(EmailDirection::Undefined), -1);
    // A number outside the enumerators gets the same -1 as Undefined, so a caller must not take
    // the result for a byte count without checking the direction.
    EXPECT_EQ(a.UsedBytesForDirection(static_cast<EmailDirection>(3)), -1);
}

// Other fields are left out when they are empty or zero. A releases limit of 0 is a real setting
// and has to be visible, so it is written regardless, as are the three flags.
TEST(AccountJSON, AlwaysWritesReleasesLimitAndTheFlags) {
    EXPECT_EQ(base::json::Marshal(Account{}).value(),
              R"({"releases_limit":0,"IsDefaultLimitBytes":false,"IsDefaultReleasesLimit":false,)"
              R"("IsDefaultIncomingFiltration":false})");
    const Account a{.Name = "u<1>",
                    .LimitBytes = 10,
                    .UsedBytesOut = 2,
                    .UsedBytesIn = 3,
                    .State = "active",
                    .ReleasesLimit = 5,
                    .IncomingFiltrationEnabled = 1,
                    .IsDefaultLimitBytes = true};
    EXPECT_EQ(base::json::Marshal(a).value(),
              R"({"name":"u\u003c1\u003e","limit_bytes":10,"used_bytes_out":2,"used_bytes_in":3,"state":"active",)"
              R"("releases_limit":5,"incoming_filtration_enabled":1,"IsDefaultLimitBytes":true,)"
              R"("IsDefaultReleasesLimit":false,"IsDefaultIncomingFiltration":false})");
}

class AccountDB : public testing::ModelsDB {};

TEST_F(AccountDB, SaveWritesBothRows) {
    // SELECT * follows the column order of the table: name, quota, outgoing usage, releases limit,
    // incoming usage, switch. The quota of 0 is stored as -1, the usage figures as given.
    Account a{.Name = "u1", .LimitBytes = 0, .UsedBytesOut = 7, .UsedBytesIn = 8, .ReleasesLimit = 3};
    SV_ASSERT_OK(a.Save());
    // The filtration switch is the record's (0 here); only a negative one becomes -1.
    EXPECT_EQ(Rows("SELECT * FROM al"), Strings{"u1|-1|7|3|8|0"});
    EXPECT_EQ(Rows("SELECT * FROM ast"), Strings{"u1|active"});
    Account d{.Name = "u2", .IncomingFiltrationEnabled = -5};
    SV_ASSERT_OK(d.Save());
    EXPECT_EQ(Rows("SELECT incoming_filtration_enabled FROM al WHERE account_name = 'u2'"), Strings{"-1"});
}

TEST_F(AccountDB, SaveFailuresWriteNothing) {
    // The extra parentheses keep the commas of the braces from being read as separate macro
    // arguments.
    SV_ASSERT_OK((Account{.Name = "u1", .LimitBytes = 5}).Save());

    Account again{.Name = "u1", .LimitBytes = 9};
    auto st = again.Save();
    ASSERT_FALSE(st.has_value());
    // The wording tells the paths apart: Save wraps a failed insert this way, passes a missing
    // name on as it is, and saveInTx names the account instead.
    EXPECT_EQ(st.error().Text(),
              "failed to create Account object: insert \"al\" failed: UNIQUE constraint failed: al.account_name");
    Account unnamed;
    st = unnamed.Save();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "account name is empty");
    // The quota is still 5, not 9: a second Save does not overwrite.
    EXPECT_EQ(Rows("SELECT account_name, limit_bytes FROM al"), Strings{"u1|5"});
    EXPECT_EQ(Count("ast"), 1);

    // An al row already there fails the al insert; in the caller's transaction nothing is committed here.
    {
        // The transaction belongs to this block and is never committed, so leaving the block
        // undoes whatever was written in it.
        auto tx = db::QuarantineDB().Begin(testing::Ctx());
        SV_ASSERT_OK(tx);
        Account dup{.Name = "u1"};
        st = dup.saveInTx(testing::Ctx(), *tx);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Text(),
                  "failed to append to insert account u1: insert \"al\" failed: UNIQUE constraint failed: "
                  "al.account_name");
        Account fresh{.Name = "u2"};
        // In SQLite a violated UNIQUE constraint undoes only its own statement, so the transaction
        // can still be used after the failed insert.
        SV_ASSERT_OK(fresh.saveInTx(testing::Ctx(), *tx));
    }  // rolled back
    // Were saveInTx to commit by itself, "u2" would be counted here as well.
    EXPECT_EQ(Count("al"), 1);

    db::Close();
    Account closed{.Name = "u3"};
    st = closed.Save();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to init transaction: sql: database is closed");
}

TEST_F(AccountDB, FillDefaultsReplacesOnlyMinusOne) {
    // Only the quota is -1. The switch of 0 means "off" and must not be mistaken for an unset
    // value.
    Account a{.Name = "u", .LimitBytes = -1, .ReleasesLimit = 3, .IncomingFiltrationEnabled = 0};
    a.fillDefaultsForResponse();
    EXPECT_EQ(a.LimitBytes, 104857600);
    EXPECT_EQ(a.ReleasesLimit, 3);
    EXPECT_EQ(a.IncomingFiltrationEnabled, 0);
    EXPECT_TRUE(a.IsDefaultLimitBytes);
    EXPECT_FALSE(a.IsDefaultReleasesLimit);
    EXPECT_FALSE(a.IsDefaultIncomingFiltration);

    Account all{.Name = "u", .LimitBytes = -1, .ReleasesLimit = -1, .IncomingFiltrationEnabled = -1};
    // With all three at -1, each field gets the server default and its own flag.
    all.fillDefaultsForResponse();
    EXPECT_EQ(all.LimitBytes, 104857600);
    EXPECT_EQ(all.ReleasesLimit, 5);
    EXPECT_EQ(all.IncomingFiltrationEnabled, 1);
    EXPECT_TRUE(all.IsDefaultLimitBytes && all.IsDefaultReleasesLimit && all.IsDefaultIncomingFiltration);
}

// ---- search ----

// The bound values as texts, integers marked with a leading '#'.
Strings Values(const db::Args& args) {
    // The mark shows the bound type: the number 5 gives "#5" and the text "5" gives "5", so a
    // number bound as text does not go unnoticed.
    Strings out;
    for (const auto& a : args) {
        const auto& v = a.value();
        if (const auto* i = std::get_if<int64_t>(&v)) {
            out.push_back("#" + std::to_string(*i));
        } else {
            // An argument that is neither an integer nor a string throws std::bad_variant_access
            // and fails the test.
            out.push_back(std::get<std::string>(v));
        }
    }
    return out;
}

TEST(AccountParamsQuery, GoldenStatements) {
    const std::string rows =
        "SELECT al.account_name, al.limit_bytes, al.releases_limit, al.incoming_filtration_enabled, "
        "al.used_bytes_out, al.used_bytes_in, ast.state FROM al INNER JOIN ast ON al.account_name = ast.account_name";
    const std::string count =
        "SELECT COUNT(DISTINCT al.account_name) FROM al INNER JOIN ast ON al.account_name = ast.account_name";
    struct Case {
        std::string name;
        // An exact lookup uses only the name as a filter and ignores the state, but keeps the
        // order and the limit. With IsSearch the name becomes a LIKE pattern, and every filter
        // that is set is joined with AND. Used takes precedence over UsedIn, and an unknown
        // comparison such as "bogus" falls back to "=".
        AccountParams params;
        // The count query has the same filters but no order, limit or offset. It counts distinct
        // names, because the join can repeat an account.
        bool count;
        // The last character of the order gives the direction. "releases_limit-" is not a known
        // key, so the name is used with DESC kept; "state" has no direction and ends up as the
        // name ascending; "a-" gives no ORDER BY at all.
        std::string sql;
        // An unset limit becomes 120 and 500 is cut to 120, while 3 stays as it is. A limit of -1
        // leaves the LIMIT clause out. The values must stand in the order of the question marks,
        // with the limit before the offset.
        Strings values;
    };
    const std::vector<Case> cases = {
        {"exact",
         {.AccountName = "alice", .State = "ignored", .OrderBy = "state-"},
         false,
         rows + " WHERE al.account_name = ? ORDER BY ast.state DESC LIMIT ?",
         {"alice", "#120"}},
        {"exact count", {.AccountName = "alice"}, true, count + " WHERE al.account_name = ?", {"alice"}},
        {"search, every filter",
         {.IsSearch = true,
          .AccountName = "a_b",
          .State = "blocked",
          .LimitBytes = 1000,
          .Used = 5,
          .UsedIn = 7,
          .LimitType = "gte",
          .UsedType = "lte",
          .Limit = 500,
          .Offset = 10,
          .OrderBy = "used_bytes_out-"},
         false,
         rows + " WHERE al.account_name LIKE ? AND al.limit_bytes >= ? AND al.used_bytes_out <= ? AND ast.state = ? "
                "ORDER BY al.used_bytes_out DESC LIMIT ? OFFSET ?",
         {"%a_b%", "#1000", "#5", "blocked", "#120", "#10"}},
        {"search count has no order or page",
         {.IsSearch = true, .UsedIn = 7, .UsedType = "bogus", .Limit = 5, .Offset = 10, .OrderBy = "state+"},
         true,
         count + " WHERE al.used_bytes_in = ?",
         {"#7"}},
        {"no filters, no order, no limit", {.IsSearch = true, .Limit = -1, .OrderBy = "a-"}, false, rows, {}},
        {"unknown key",
         {.IsSearch = true, .Limit = 3, .OrderBy = "releases_limit-"},
         false,
         rows + " ORDER BY al.account_name DESC LIMIT ?",
         {"#3"}},
        {"key without direction",
         {.IsSearch = true, .Limit = 3, .OrderBy = "state"},
         false,
         rows + " ORDER BY al.account_name ASC LIMIT ?",
         {"#3"}},
        {"offset without limit",
         {.IsSearch = true, .Limit = -1, .Offset = 2, .OrderBy = "state+"},
         false,
         rows + " ORDER BY ast.state ASC OFFSET ?",
         {"#2"}},
    };
    // Each case is copied, because prepare changes the parameters in place.
    for (auto c : cases) {
        c.params.prepare();
        auto q = c.params.buildSelectQuery(c.count);
        SV_ASSERT_OK(q) << c.name;
        EXPECT_EQ(q->sql, c.sql) << c.name;
        EXPECT_EQ(Values(q->args), c.values) << c.name;
        // prepare is idempotent
        AccountParams twice = c.params;
        twice.prepare();
        // Defaults and fallbacks put in by the first call must read as valid input to the second.
        EXPECT_EQ(twice.buildSelectQuery(c.count)->sql, c.sql) << c.name;
    }
}

class AccountSearch : public testing::ModelsDB {
protected:
    void SetUp() override {
        testing::ModelsDB::SetUp();
        // The names are chosen so that "axb" fits the pattern "a_b", and one account has a default
        // quota of -1. The rows are written directly, so usage and state are exactly as listed.
        for (const auto& [name, limit, out, in, state] :
             std::vector<std::tuple<std::string, int64_t, int64_t, int64_t, std::string>>{
                 {"alice", 1000, 900, 0, "active"},
                 {"a_b", -1, 5, 7, "active"},
                 {"axb", 2000, 3000, 1, "blocked"},
                 {"bob", 500, 0, 50, "active"}}) {
            // The switch is not given and takes the column's default, which the exact lookup
            // reports as the server default.
            Exec(
                "INSERT INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in, releases_limit) VALUES "
                "(?, ?, ?, ?, -1)",
                {name, limit, out, in});
            Exec("INSERT INTO ast (account_name, state) VALUES (?, ?)", {name, state});
        }
    }
    // Keeps the order of the response, which the ordering test depends on.
    static Strings Names(const AccountResponse& r) {
        Strings out;
        for (const auto& a : r.Items) out.push_back(a.Name);
        return out;
    }
};

TEST_F(AccountSearch, ExactLookup) {
    AccountParams empty;
    auto r = empty.Select();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "query DB failed: faield to build SQL request: account name is empty");
    // The message is wrapped twice, but the original error can still be recognised, so callers
    // need not compare texts.
    EXPECT_TRUE(base::Is(r.error(), ErrAccountNameIsEmpty()));

    // A name that does not exist is no error: the answer is an empty array and a count of 0.
    AccountParams missing{.AccountName = "nobody"};
    r = missing.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(base::json::Marshal(*r).value(), R"({"items":[],"max_count":0})");

    AccountParams one{.AccountName = "a_b"};
    r = one.Select();
    SV_ASSERT_OK(r);
    // An exact lookup compares with "=", so the underscore is a plain character here and "axb" is
    // not found.
    ASSERT_EQ(Names(*r), Strings{"a_b"});
    const Account& a = r->Items[0];
    EXPECT_EQ(a.LimitBytes, 104857600);
    EXPECT_TRUE(a.IsDefaultLimitBytes);
    EXPECT_EQ(a.ReleasesLimit, 5);
    EXPECT_TRUE(a.IsDefaultReleasesLimit);
    EXPECT_EQ(a.IncomingFiltrationEnabled, 1);
    EXPECT_TRUE(a.IsDefaultIncomingFiltration);
    EXPECT_EQ(a.UsedBytesOut, 5);
    EXPECT_EQ(a.UsedBytesIn, 7);
    EXPECT_EQ(a.State, "active");
    EXPECT_EQ(r->MaxCount, 1);

    // selectDB gives the stored values.
    AccountParams stored{.AccountName = "a_b"};
    r = stored.selectDB();
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->Items.at(0).LimitBytes, -1);
    EXPECT_FALSE(r->Items.at(0).IsDefaultLimitBytes);
}

TEST_F(AccountSearch, FiltersCompareStoredValues) {
    struct Case {
        std::string name;
        AccountParams p;
        Strings want;  // sorted
        int64_t count;
    };
    // Filters see the stored -1, not the 104857600 shown in the response, so "a_b" fails "gte
    // 1000" and passes "lte 1000". An underscore in the searched name matches any one character,
    // and SQLite's LIKE ignores the case of ASCII letters, so "A_B" finds both "a_b" and "axb".
    const std::vector<Case> cases = {
        {"name part, wildcard and case", {.IsSearch = true, .AccountName = "A_B"}, {"a_b", "axb"}, 2},
        {"quota gte never matches a default quota",
         {.IsSearch = true, .LimitBytes = 1000, .LimitType = "gte"},
         {"alice", "axb"},
         2},
        {"quota lte also finds the stored -1",
         {.IsSearch = true, .LimitBytes = 1000, .LimitType = "lte"},
         {"a_b", "alice", "bob"},
         3},
        {"quota eq by default", {.IsSearch = true, .LimitBytes = 500}, {"bob"}, 1},
        {"used wins over used_in", {.IsSearch = true, .Used = 5, .UsedIn = 7}, {"a_b"}, 1},
        {"used_in", {.IsSearch = true, .UsedIn = 50, .UsedType = "gte"}, {"bob"}, 1},
        {"state", {.IsSearch = true, .State = "blocked"}, {"axb"}, 1},
        {"limit caps the page, not the count",
         {.IsSearch = true, .Limit = 2, .OrderBy = "account_name+"},
         {"a_b", "alice"},
         4},
        {"no limit", {.IsSearch = true, .Limit = -1}, {"a_b", "alice", "axb", "bob"}, 4},
    };
    for (auto c : cases) {
        auto r = c.p.Select();
        SV_ASSERT_OK(r) << c.name;
        Strings got = Names(*r);
        // Most cases ask for no particular order, so the names are sorted before the comparison.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.name;
        // The count covers all matches: with a limit of 2 the page holds two accounts and the
        // count is still 4.
        EXPECT_EQ(r->MaxCount, c.count) << c.name;
    }
}

TEST_F(AccountSearch, Ordering) {
    struct Case {
        std::string orderBy;
        Strings want;
    };
    // Sorting works on stored values too: the -1 of "a_b" puts it last by descending quota,
    // although its effective quota is the largest. The last two cases fall back to the name,
    // descending and ascending, where "a_b" comes before "alice" because '_' is a smaller byte
    // than 'l'.
    const std::vector<Case> cases = {
        {"used_bytes_out-", {"axb", "alice", "a_b", "bob"}}, {"used_bytes_in+", {"alice", "axb", "a_b", "bob"}},
        {"limit_bytes-", {"axb", "alice", "bob", "a_b"}},    {"releases_limit-", {"bob", "axb", "alice", "a_b"}},
        {"state", {"a_b", "alice", "axb", "bob"}},
    };
    for (const auto& c : cases) {
        AccountParams p{.IsSearch = true, .OrderBy = c.orderBy};
        auto r = p.Select();
        SV_ASSERT_OK(r);
        EXPECT_EQ(Names(*r), c.want) << c.orderBy;
    }
}

TEST_F(AccountSearch, OffsetWithoutLimitAndDuplicateStateRows) {
    // SQLite accepts OFFSET only after LIMIT, so the statement built for these parameters is
    // rejected by the database, and Select passes the error on and logs it.
    AccountParams bad{.IsSearch = true, .Limit = -1, .Offset = 1};
    auto r = bad.Select();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "query DB failed: near \"OFFSET\": syntax error");
    EXPECT_TRUE(log_.Has("failed to query DB"));

    // A second ast row makes the join return "bob" twice. The items show both, while the distinct
    // count stays at 1.
    Exec("INSERT INTO ast (account_name, state) VALUES ('bob', 'blocked')");
    AccountParams p{.IsSearch = true, .AccountName = "bob"};
    r = p.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(Names(*r), (Strings{"bob", "bob"}));
    EXPECT_EQ(r->MaxCount, 1);
}

TEST_F(AccountSearch, BadRowsFailWithoutRecords) {
    // Two of the four rows are made unreadable, to show that scanning goes on after the first bad
    // one.
    Exec("UPDATE al SET used_bytes_out = NULL WHERE account_name IN ('alice', 'bob')");
    AccountParams p{.IsSearch = true};
    auto r = p.Select();
    ASSERT_FALSE(r.has_value());
    // The column index counts from 0 in the select list: name, quota, releases limit, switch, then
    // used_bytes_out as 4.
    const std::string one =
        "scan failed: sql: Scan error on column index 4, name \"used_bytes_out\": converting NULL to int64 is "
        "unsupported";
    // The errors of both rows are joined with ";". The two good rows are not returned either: one
    // bad row fails the whole query.
    EXPECT_EQ(r.error().Text(), "query DB failed: select failed, errors: " + one + ";" + one);
}

}  // namespace
}  // namespace sv::models
