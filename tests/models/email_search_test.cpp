// The held-message search: normalisation, the statements it builds with their values, and its results on a fixture.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/writer.h"
#include "models/email_params.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::models {
namespace {

using testing::Exec;
using testing::Rows;
using Strings = std::vector<std::string>;

// The bound values as texts, integers marked with a leading '#'.
Strings Values(const db::Args& args) {
    Strings out;
    for (const auto& a : args) {
        const auto& v = a.value();
        // Only the int64_t and std::string alternatives are told apart. Anything else becomes
        // "?other", so an argument bound with an unexpected type shows up as a mismatch in the
        // golden lists. The '#' keeps the integer 1 distinct from the text "1".
        if (const auto* i = std::get_if<int64_t>(&v)) {
            out.push_back("#" + std::to_string(*i));
        } else if (const auto* s = std::get_if<std::string>(&v)) {
            out.push_back(*s);
        } else {
            out.push_back("?other");
        }
    }
    return out;
}

// prepare() rewrites the parameters in place: it settles Limit and splits OrderBy into orderTable,
// orderColumn and orderDirection, the fields checked here.
TEST(EmailParamsPrepare, PageSizeAndOrder) {
    struct Case {
        int64_t limit;
        bool unlimited;
        std::string orderBy;
        int64_t wantLimit;
        int wantDirection;
        std::string wantSort;  // table.column
    };
    // An unset limit, or 500 without Unlimited, becomes 120, while -1 passes through unchanged.
    // The last character of OrderBy is the direction: '-' gives 2 (descending), and '+', a space
    // or '*' gives 1 (ascending). The rest is the column name, so "bogus-" falls back to
    // eh.email_id with direction 2. The two-character "xy" yields no sort at all, which the test
    // sees as "." because table and column both stay empty.
    const std::vector<Case> cases = {
        {0, false, "", 120, 0, "."},
        {500, false, "received_date-", 120, 2, "eh.received_date"},
        {500, true, "received_date+", 500, 1, "eh.received_date"},
        {-1, false, "received_date ", -1, 1, "eh.received_date"},
        {50, false, "xy", 50, 0, "."},
        {50, false, "bogus-", 50, 2, "eh.email_id"},
        {50, false, "sender*", 50, 1, "es.sender"},
        {50, false, "subject-", 50, 2, "eh.subject"},
        {50, false, "recipient+", 50, 1, "er.recipient"},
        {50, false, "account_name-", 50, 2, "ea.account_name"},
        {50, false, "email_id+", 50, 1, "eh.email_id"},
    };
    for (const auto& c : cases) {
        EmailParams p{.Limit = c.limit, .Unlimited = c.unlimited, .OrderBy = c.orderBy};
        p.prepare();
        EXPECT_EQ(p.Limit, c.wantLimit) << c.orderBy;
        EXPECT_EQ(p.orderDirection, c.wantDirection) << c.orderBy;
        EXPECT_EQ(p.orderTable + "." + p.orderColumn, c.wantSort) << c.orderBy;
    }
}

// The match is case-sensitive: "in" passes and "IN" does not. An empty direction is refused too,
// unless AnyDirection is set or identifiers are given.
TEST(EmailParamsValidate, DirectionIsCheckedOnlyWithoutIdentifiers) {
    EXPECT_EQ(EmailParams{.Direction = "IN"}.validate().error().Text(), "invalid email direction: \"IN\"");
    EXPECT_EQ(EmailParams{}.validate().error().Text(), "invalid email direction: \"\"");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    EXPECT_TRUE((EmailParams{.IDs = {"x"}, .Direction = "IN"}.validate().has_value()));
    SV_EXPECT_OK(EmailParams{.AnyDirection = true}.validate());
    SV_EXPECT_OK(EmailParams{.Direction = "in"}.validate());
}

// The order matters beyond the golden text: rows are scanned by position, and the scan error
// expected further down names subject by its zero-based index 3.
const std::string kCols =
    "eh.email_id, eh.size_bytes, eh.received_date, eh.subject, es.sender, ea.account_name, er.recipient, "
    "script_info.script_header, script_info.script_domain, script_info.script_path, eh.reasons, eh.smtp_auth, "
    "eh.smtp_helo, eh.remote_client_hostname, eh.remote_client_ip, eh.direction";
// The inner joins drop a message that lacks a row in es, ea or er, while the left join keeps one
// without script_info. A message yields one joined row per recipient. The listing uses this text
// twice, in the outer statement and in the subquery.
const std::string kFrom =
    "eh INNER JOIN es ON eh.email_id = es.email_id INNER JOIN ea ON eh.email_id = ea.email_id INNER JOIN er ON "
    "eh.email_id = er.email_id LEFT JOIN script_info ON eh.email_id = script_info.email_id";

// The subquery picks distinct message identifiers and carries the filters, LIMIT and OFFSET; the
// outer statement then fetches all rows of those messages. That is why ORDER BY appears twice: IN
// does not carry the subquery's order outwards.
TEST(EmailParamsQuery, GoldenStatements) {
    struct Case {
        std::string name;
        EmailParams params;
        bool count;
        std::string sql;
        Strings values;
    };
    // One recipient becomes a LIKE pattern, several become an exact IN list. Text filters are
    // wrapped in '%' without escaping, so "s%" is bound as "%s%%". Of the date filters,
    // ReceivedDate displaces Since, and Since displaces the range, whose bound 20 is therefore
    // absent from the third case. Directions bind as 1 for "out", 2 for "in" and 0 for "IN". With
    // identifiers, the listing keeps only the account condition and drops the subject, direction,
    // order and limit.
    const std::vector<Case> cases = {
        {"default listing",
         {.Direction = "out"},
         false,
         "SELECT " + kCols + " FROM " + kFrom + " WHERE eh.email_id IN (SELECT DISTINCT eh.email_id FROM " + kFrom +
             " WHERE eh.direction = ? LIMIT ?)",
         {"#1", "#120"}},
        {"every filter, newest first, deep page",
         {.AccountName = "alice",
          .Sender = "s%",
          .Recipients = {"r_1"},
          .Subject = "Hi",
          .Reason = "SPAM",
          .ReceivedDate = 1700000000,
          .Since = 5,
          .ReceivedDateFrom = 6,
          .Limit = 50,
          .Offset = 100,
          .OrderBy = "received_date-",
          .Direction = "in"},
         false,
         "SELECT " + kCols + " FROM " + kFrom + " WHERE eh.email_id IN (SELECT DISTINCT eh.email_id FROM " + kFrom +
             " WHERE eh.subject LIKE ? AND eh.reasons LIKE ? AND es.sender LIKE ? AND ea.account_name = ? AND "
             "eh.direction = ? AND er.recipient LIKE ? AND eh.received_date = ? ORDER BY eh.received_date DESC "
             "LIMIT ? OFFSET ?) ORDER BY eh.received_date DESC",
         {"%Hi%", "%SPAM%", "%s%%", "alice", "#2", "%r_1%", "#1700000000", "#50", "#100"}},
        {"several recipients, since, any direction",
         {.Recipients = {"a@x", "b@x"}, .Since = 10, .ReceivedDateTo = 20, .OrderBy = "sender+", .AnyDirection = true},
         false,
         "SELECT " + kCols + " FROM " + kFrom + " WHERE eh.email_id IN (SELECT DISTINCT eh.email_id FROM " + kFrom +
             " WHERE er.recipient IN (?, ?) AND eh.received_date >= ? ORDER BY es.sender ASC LIMIT ?) ORDER BY "
             "es.sender ASC",
         {"a@x", "b@x", "#10", "#120"}},
        {"range, no limit, offset",
         {.ReceivedDateFrom = 10, .ReceivedDateTo = 20, .Limit = -1, .Offset = 3, .Direction = "out"},
         false,
         "SELECT " + kCols + " FROM " + kFrom + " WHERE eh.email_id IN (SELECT DISTINCT eh.email_id FROM " + kFrom +
             " WHERE eh.direction = ? AND eh.received_date >= ? AND eh.received_date <= ? OFFSET ?)",
         {"#1", "#10", "#20", "#3"}},
        {"identifiers of one account",
         {.IDs = {"id1", "id2"}, .AccountName = "alice", .Subject = "ignored", .OrderBy = "sender-", .Direction = "x"},
         false,
         "SELECT " + kCols + " FROM " + kFrom + " WHERE eh.email_id IN (?, ?) AND ea.account_name IS ?",
         {"id1", "id2", "alice"}},
        {"count ignores identifiers and order",
         {.IDs = {"id1"}, .AccountName = "alice", .OrderBy = "sender-", .Direction = "IN"},
         true,
         "SELECT COUNT(DISTINCT eh.email_id) FROM " + kFrom + " WHERE ea.account_name = ? AND eh.direction = ?",
         {"alice", "#0"}},
        {"count without conditions",
         {.AnyDirection = true},
         true,
         "SELECT COUNT(DISTINCT eh.email_id) FROM " + kFrom,
         {}},
    };
    // Each case is copied because prepare() changes the parameters and the table is const.
    for (auto c : cases) {
        // prepare() has to run first: the 120 bound for cases without a limit and the sort columns
        // come from it.
        c.params.prepare();
        const Query q = c.params.buildSelectQuery(c.count);
        EXPECT_EQ(q.sql, c.sql) << c.name;
        EXPECT_EQ(Values(q.args), c.values) << c.name;
    }
}

// ---- on a fixture ----

class EmailSearch : public testing::ModelsDB {
protected:
    // Index rows of one message, written directly; script == nullptr: no script_info row.
    void Put(const std::string& id, const std::string& account, int64_t direction, int64_t date,
             const Strings& recipients, const std::string& reasons = "spam", const std::string& subject = "subj",
             const std::string& sender = "s@x.test") {
        // direction is stored as the integer the search binds, 1 for "out" and 2 for "in", so a
        // test can also store a value outside those two.
        Exec(
            "INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) VALUES (?, ?, ?, ?, "
            "?, ?)",
            {id, date, subject, int64_t{10}, reasons, direction});
        Exec("INSERT INTO es (email_id, sender) VALUES (?, ?)", {id, sender});
        Exec("INSERT INTO ea (email_id, account_name) VALUES (?, ?)", {id, account});
        // Each recipient adds one row to the join. An empty list would leave the message out of
        // every search, since er is joined with an inner join.
        for (const auto& r : recipients) Exec("INSERT INTO er (email_id, recipient) VALUES (?, ?)", {id, r});
    }
    // The result's order is kept, so comparing these lists checks the sorting as well as the
    // selection.
    static Strings IDs(const EmailResponse& r) {
        Strings out;
        for (const auto& e : r.Items) out.push_back(e.ID);
        return out;
    }
};

// Sorted by recipient, the rows run m1, m2, m1, m2, m1. Select() has to gather them by identifier,
// and the messages come out in the order of their first row.
TEST_F(EmailSearch, OneRecordPerMessageWithAllRecipients) {
    // Ordered by recipient, the rows of one message are not adjacent.
    Put("m1", "alice", 1, 100, {"a@x", "c@x", "e@x"});
    Put("m2", "alice", 1, 200, {"b@x", "d@x"});
    Put("m3", "bob", 1, 300, {"z@x"});
    EmailParams p{.AccountName = "alice", .OrderBy = "recipient+", .Direction = "out"};
    auto r = p.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(IDs(*r), (Strings{"m1", "m2"}));
    EXPECT_EQ(r->MaxCount, 2);
    EXPECT_EQ(r->Items[0].Recipients, (Strings{"a@x", "c@x", "e@x"}));
    EXPECT_EQ(r->Items[1].Recipients, (Strings{"b@x", "d@x"}));
    const Email& e = r->Items[0];
    EXPECT_EQ(e.AccountName, "alice");
    EXPECT_EQ(e.Direction, "out");
    EXPECT_EQ(e.SizeBytes, 10);
    EXPECT_EQ(e.ReceivedDate, 100);
    EXPECT_EQ(e.Sender, "s@x.test");
    EXPECT_EQ(e.Reasons, (std::optional<Strings>(Strings{"spam"})));

    // A recipient filter selects messages; each keeps all of its recipients.
    EmailParams exact{.Recipients = {"c@x", "q@x"}, .Direction = "out"};
    // Two recipients are matched exactly and one hit is enough: c@x finds m1, and q@x finds
    // nothing. The recipient condition sits in the subquery, so it does not trim the recipients
    // that are returned.
    r = exact.Select();
    SV_ASSERT_OK(r);
    ASSERT_EQ(IDs(*r), Strings{"m1"});
    EXPECT_EQ(r->Items[0].Recipients.size(), 3u);
    // A single recipient is a substring match, and LIKE ignores ASCII case, so "@X" finds all
    // three messages. MaxCount is 3 although the join has six rows.
    EmailParams sub{.Recipients = {"@X"}, .OrderBy = "received_date-", .Direction = "out"};
    r = sub.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(IDs(*r), (Strings{"m3", "m2", "m1"}));
    EXPECT_EQ(r->MaxCount, 3);
}

// On a read connection a search gives the writer's answer without the writer's connection: it runs while this
// thread holds the one write connection in a transaction (the cleaner's selections beside the stores).
TEST_F(EmailSearch, ReadConnectionAnswersAsTheWriterWithoutItsConnection) {
    // Dates are 100 + (i * 5) % 8, which takes eight distinct values because 5 and 8 share no
    // factor, so sorting by date has no ties. Even i is "out" and odd i is "in"; bob owns m0, m3
    // and m6. The first case below therefore finds m2 (102) and m4 (104).
    for (int i = 0; i < 8; ++i) {
        Put("m" + std::to_string(i), i % 3 ? "alice" : "bob", 1 + i % 2, 100 + (i * 5) % 8, {"r@x"});
    }
    // The last case names m9, which the loop does not create; an unknown identifier is simply
    // missing from the result.
    const EmailParams cases[] = {
        {.AccountName = "alice", .Limit = 2, .Unlimited = true, .OrderBy = "received_date+", .Direction = "out"},
        {.AccountName = "alice",
         .Limit = 3,
         .Unlimited = true,
         .OrderBy = "received_date+",
         .Direction = "in",
         .WithoutCount = true},
        {.OrderBy = "received_date-", .AnyDirection = true},
        {.Subject = "sub", .OrderBy = "email_id+", .AnyDirection = true},
        {.IDs = {"m1", "m4", "m9"}, .AnyDirection = true},
    };
    auto& q = db::QuarantineDB();
    const int open = q.MaxOpenConns();
    // With a single connection allowed, the open transaction below leaves none for an ordinary
    // search. The earlier limit is put back at the end because it belongs to the database object,
    // not to this test.
    q.SetMaxOpenConns(1);
    for (const auto& c : cases) {
        // The reference answer is taken before Begin(), since the same search fails once the
        // transaction holds the connection. Each search works on its own copy, so c stays as
        // written in the table.
        auto want = EmailParams(c).Select();
        SV_ASSERT_OK(want);
        ASSERT_FALSE(want->Items.empty());
        auto tx = q.Begin(testing::Ctx());
        SV_ASSERT_OK(tx);
        EXPECT_FALSE(EmailParams(c).Select()) << "the writer's connection is taken";
        EmailParams onReads = c;
        onReads.OnReadConnection = true;
        auto got = onReads.Select();
        // The transaction ends before the results are asserted, as the next round's ordinary
        // Select() needs the single connection again.
        SV_EXPECT_OK(tx->Rollback());
        SV_ASSERT_OK(got);
        EXPECT_EQ(IDs(*got), IDs(*want));
        EXPECT_EQ(got->MaxCount, want->MaxCount);
    }
    q.SetMaxOpenConns(open);
}

// Five messages with three recipients make 15 joined rows. Offset 1 and limit 2 skip m0 and give
// m1 and m2 in full; applied to joined rows, they would return only the remaining two rows of m0.
// MaxCount disregards both limit and offset.
TEST_F(EmailSearch, PageCountsMessagesNotRows) {
    for (int i = 0; i < 5; ++i) Put("m" + std::to_string(i), "a", 1, 100 + i, {"r1", "r2", "r3"});
    EmailParams p{.Limit = 2, .Offset = 1, .OrderBy = "received_date+", .Direction = "out"};
    auto r = p.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(IDs(*r), (Strings{"m1", "m2"}));
    for (const auto& e : r->Items) EXPECT_EQ(e.Recipients.size(), 3u);
    EXPECT_EQ(r->MaxCount, 5);
}

// A missing script_info row and a row with only email_id both read as an empty ScriptHeader. An
// empty reasons text becomes nullopt, while "a,,b" keeps its empty middle part.
TEST_F(EmailSearch, ScriptReasonsAndMissingRows) {
    Put("no-script", "a", 2, 1, {"r"}, "spam,virus");
    Put("null-script", "a", 2, 2, {"r"}, "");
    Exec("INSERT INTO script_info (email_id) VALUES ('null-script')");
    Put("script", "a", 2, 3, {"r"}, "a,,b");
    // Without a column list the values follow the table's column order: identifier, header,
    // domain, path.
    Exec("INSERT INTO script_info VALUES ('script', 'X-Script', 'd.test', '/p')");
    Put("no-account", "a", 2, 4, {"r"});
    // Removing the ea row makes the inner join drop this message from the listing and from the
    // count, hence MaxCount 4 for five stored messages.
    Exec("DELETE FROM ea WHERE email_id = 'no-account'");
    Put("odd-direction", "a", 0, 5, {"r"});

    // AnyDirection removes the direction condition, which lets the row with direction 0 through;
    // it is reported as "undefined".
    EmailParams p{.OrderBy = "received_date+", .AnyDirection = true};
    auto r = p.Select();
    SV_ASSERT_OK(r);
    ASSERT_EQ(IDs(*r), (Strings{"no-script", "null-script", "script", "odd-direction"}));
    EXPECT_EQ(r->Items[0].ScriptHeader, ScriptHeader{});
    EXPECT_EQ(r->Items[1].ScriptHeader, ScriptHeader{});
    EXPECT_EQ(r->Items[2].ScriptHeader, (ScriptHeader{"X-Script", "d.test", "/p"}));
    EXPECT_EQ(r->Items[0].Reasons, (std::optional<Strings>(Strings{"spam", "virus"})));
    EXPECT_EQ(r->Items[1].Reasons, std::nullopt);
    EXPECT_EQ(r->Items[2].Reasons, (std::optional<Strings>(Strings{"a", "", "b"})));
    EXPECT_EQ(r->Items[3].Direction, "undefined");
    EXPECT_EQ(r->MaxCount, 4);
}

// The fixture is built so that a wrong rule changes the result. "100%" also matches "Invoice 1000"
// because its '%' is not escaped, and "b_ss" matches "boss". Since 150 combined with an upper
// bound of 150 would find nothing, so getting m2 and m3 shows that the range is dropped.
TEST_F(EmailSearch, FiltersAndTheirPrecedence) {
    Put("m1", "alice", 1, 100, {"r"}, "BAYES_SPAM", "Invoice 100%", "boss@corp.test");
    Put("m2", "alice", 1, 200, {"r"}, "VIRUS", "Invoice 1000", "b_ss@corp.test");
    Put("m3", "alice", 2, 300, {"r"}, "BAYES_SPAM", "hello", "x@y.test");
    struct Case {
        std::string name;
        EmailParams p;
        Strings want;
    };
    const std::vector<Case> cases = {
        {"subject ignores ASCII case", {.Subject = "INVOICE", .Direction = "out"}, {"m1", "m2"}},
        {"percent is a wildcard", {.Subject = "100%", .Direction = "out"}, {"m1", "m2"}},
        {"underscore is a wildcard", {.Sender = "b_ss", .Direction = "out"}, {"m1", "m2"}},
        {"reason", {.Reason = "spam", .AnyDirection = true}, {"m1", "m3"}},
        {"exact date wins over since and range",
         {.ReceivedDate = 200, .Since = 1, .ReceivedDateFrom = 1, .Direction = "out"},
         {"m2"}},
        {"since wins over the range", {.Since = 150, .ReceivedDateTo = 150, .AnyDirection = true}, {"m2", "m3"}},
        {"range", {.ReceivedDateFrom = 150, .ReceivedDateTo = 250, .AnyDirection = true}, {"m2"}},
        {"direction", {.Direction = "in"}, {"m3"}},
        {"account is exact", {.AccountName = "ALICE", .AnyDirection = true}, {}},
        {"identifiers of the account", {.IDs = {"m3", "m1"}, .AccountName = "alice", .OrderBy = "x"}, {"m1", "m3"}},
        {"identifiers of another account", {.IDs = {"m1"}, .AccountName = "bob"}, {}},
    };
    for (auto c : cases) {
        auto r = c.p.Select();
        SV_ASSERT_OK(r) << c.name;
        Strings got = IDs(*r);
        // Most cases ask for no order, so the identifiers are sorted before comparing; the
        // expected lists must be written in ascending order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// MaxCount can differ from the listing when identifiers are given: the listing holds only m1,
// while the count covers every message that meets the other filters, here both.
TEST_F(EmailSearch, CountIgnoresIdentifiers) {
    Put("m1", "a", 1, 100, {"r"});
    Put("m2", "a", 1, 100, {"r"});
    EmailParams invalid{.IDs = {"m1"}, .Direction = "IN"};
    auto r = invalid.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(IDs(*r), Strings{"m1"});
    EXPECT_EQ(r->MaxCount, 0);  // the count filters on direction 0
    EmailParams valid{.IDs = {"m1"}, .Direction = "out"};
    r = valid.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->MaxCount, 2);
}

TEST_F(EmailSearch, EmptyResultIsAnEmptyList) {
    EmailParams p{.Direction = "out"};
    auto r = p.Select();
    SV_ASSERT_OK(r);
    // The list must be written as [] and not as null when nothing matches.
    EXPECT_EQ(base::json::Marshal(*r).value(), R"({"items":[],"max_count":0})");
}

// A limit of -1 leaves out the LIMIT clause, and SQLite's grammar accepts OFFSET only after LIMIT.
// The error reaches the caller, and the log line contains the statement.
TEST_F(EmailSearch, OffsetWithoutLimitIsRefusedBySQLite) {
    Put("m1", "a", 1, 100, {"r"});
    EmailParams p{.Limit = -1, .Offset = 5, .Direction = "out"};
    auto r = p.Select();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "near \"OFFSET\": syntax error");
    const auto lines = log_.WithMessage("failed to query DB");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("OFFSET ?)"), std::string::npos) << lines[0];

    // Without an offset the same -1 is valid and lists everything.
    EmailParams all{.Limit = -1, .Direction = "out"};
    r = all.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->Items.size(), 1u);
}

// Six of the seven rows cannot be scanned because subject is NULL. One readable row does not
// rescue the search: it fails as a whole, and its error joins the first five texts with ';' and
// leaves out the sixth.
TEST_F(EmailSearch, BadRowsFailTheSearchWithAtMostFiveTexts) {
    for (int i = 0; i < 6; ++i) {
        const std::string id = "bad" + std::to_string(i);
        Put(id, "a", 1, 100 + i, {"r"});
        Exec("UPDATE eh SET subject = NULL WHERE email_id = ?", {id});
    }
    Put("good", "a", 1, 50, {"r"});
    EmailParams p{.Direction = "out"};
    auto r = p.Select();
    ASSERT_FALSE(r.has_value());
    const std::string one =
        "scan failed: sql: Scan error on column index 3, name \"subject\": converting NULL to string is unsupported";
    EXPECT_EQ(r.error().Text(), "select failed, errors: " + one + ";" + one + ";" + one + ";" + one + ";" + one);
}

// A failing count does not fail the search. The caller still gets the items, so a MaxCount of 0
// beside a non-empty list can mean that the count failed, and only the log tells.
TEST_F(EmailSearch, FailedCountIsLoggedAndGivesZero) {
    Put("m1", "a", 1, 100, {"r"});
    // The identifier listing ignores the subject; the count matches it, a pattern longer than SQLite allows.
    EmailParams p{.IDs = {"m1"}, .Subject = std::string(60000, 'x'), .Direction = "out"};
    auto r = p.Select();
    SV_ASSERT_OK(r);
    EXPECT_EQ(IDs(*r), Strings{"m1"});
    EXPECT_EQ(r->MaxCount, 0);
    const auto lines = log_.WithMessage("failed to get max count for emails");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("LIKE or GLOB pattern too complex"), std::string::npos) << lines[0];
}

TEST_F(EmailSearch, PlansReachEveryTableThroughAnIndex) {
    EmailParams p{.AccountName = "alice", .OrderBy = "received_date-", .Direction = "out"};
    // buildSelectQuery() is called directly here, so the parameters must be prepared by hand for
    // the plan to include the sort and the limit.
    p.prepare();
    for (bool count : {false, true}) {
        const Query q = p.buildSelectQuery(count);
        const Strings plan = Rows("EXPLAIN QUERY PLAN " + q.sql, q.args);
        std::string text;
        for (const auto& line : plan) text += line + "\n";
        // No table is read in full: every SCAN or SEARCH goes through an index.
        for (const auto& line : plan) {
            // The plan's description is the last '|'-separated field of the row. If there were no
            // '|', rfind gives npos, and adding 1 wraps to 0, which takes the whole line.
            const std::string detail = line.substr(line.rfind('|') + 1);
            if (detail.starts_with("SCAN ") || detail.starts_with("SEARCH ")) {
                EXPECT_NE(detail.find(" USING "), std::string::npos) << text;
            }
        }
        // The account filter must be served by its own index, in the listing as well as in the
        // count.
        EXPECT_NE(text.find("SEARCH ea USING INDEX ea_account_idx (account_name=?)"), std::string::npos) << text;
        // The other tables must be reached by an equality lookup on email_id. One such line is
        // enough, because the listing joins each table twice and the planner may reach one of the
        // two differently. ea is covered by the check above, and script_info only by the general
        // one.
        for (const std::string table : {"eh", "es", "er"}) {
            const auto lines = std::count_if(plan.begin(), plan.end(), [&](const std::string& line) {
                return line.find("|SEARCH " + table + " USING ") != std::string::npos && line.ends_with("(email_id=?)");
            });
            EXPECT_GE(lines, 1) << table << "\n" << text;
        }
    }
}

}  // namespace
}  // namespace sv::models
