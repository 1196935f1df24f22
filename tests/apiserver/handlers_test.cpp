// The held-message handlers over the router, with a fake controller and a fake search.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "apiserver/fakes.h"
#include "base/context.h"
#include "testing/status.h"

namespace sv::apiserver {
namespace {

using controllers::ReleaseResult;
using testing::Fixture;
using testing::LogFile;

// The single {} is filled with the account by emails(), so the pattern has to keep exactly one
// placeholder.
constexpr std::string_view kEmails = "/quarantine/api/v1/accounts/{}/emails";

// `rest` is joined on after the formatting and goes out as given: it brings its own leading "?" or
// "/", and nothing in it is escaped. emails("nobody", "/e1") gives
// "/quarantine/api/v1/accounts/nobody/emails/e1".
std::string emails(std::string_view account, std::string_view rest = "") {
    return fmt::format(kEmails, account) + std::string(rest);
}

// The error the fake deletions return for an id they do not hold. The id is in its text, so a log
// line that carries the cause can be matched to one id.
base::Error missing(std::string_view id) { return base::Errorf("delete transaction failed: no email {}", id); }

// The n-th identifier in the form held messages have.
std::string heldID(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }
// The number becomes the first eight hex digits, so A begins "0000000a". Any other heldID() call
// with 10, 11 or 12 yields these same three ids.
const std::string A = heldID(0xa), B = heldID(0xb), C = heldID(0xc);

// One "&ids=" goes out per id, in order and unescaped. An empty string in the list still adds
// "&ids=", which the server takes as one empty id, not as none.
std::string idsQuery(std::string_view operation, const std::vector<std::string>& ids) {
    std::string q = fmt::format("?operation={}", operation);
    for (const auto& i : ids) q += "&ids=" + i;
    return q;
}

// The answer depends on how many deletions worked: some give 207 with the counts, none gives 500
// and all give 200, the last two without a body. The log is shared by the three cases and its
// lines are counted at the end, while each case has a fixture of its own.
TEST(Operations, DeleteCountsEveryIdAndAnswersByOutcome) {
    LogFile log;
    struct Case {
        std::vector<std::string> ids;
        std::set<std::string> existing;
        int status;
        std::string body;
        std::string line;
    };
    const Case cases[] = {
        {{A, B},
         {A},
         207,
         "{\n    \"successItemCount\": 1,\n    \"failItemCount\": 1,\n    \"total\": 2\n}",
         "not all messages has been proceeded"},
        {{A, B, C}, {}, 500, "", "failed to delete all of the 3 emails"},
        {{A, B, C}, {A, B, C}, 200, "", "operation with email(s) finished successfully"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Captures the case by reference, which holds because the fixture that keeps this function
        // dies in the same round of the loop.
        f.ctrl->del = [&](std::string_view id, std::string_view, bool) -> base::Status {
            if (c.existing.contains(std::string(id))) return base::Ok();
            return base::Fail(missing(id));
        };
        const std::string q = idsQuery("delete", c.ids);
        auto w = f.Serve(f.AsUser("nobody", "PUT", emails("nobody", q)));
        EXPECT_EQ(w.Status(), c.status) << q;
        EXPECT_EQ(w.Body(), c.body) << q;
        // One controller call per id, so a failed deletion does not stop the ones after it.
        EXPECT_EQ(f.ctrl->calls.size(), c.ids.size()) << q;
        EXPECT_FALSE(log.Lines({c.line}).empty()) << c.line;
    }
    // B is unknown in the first two cases and held in the third, hence two lines over the whole
    // test.
    EXPECT_EQ(log.Lines({"ERROR", "failed to delete email", R"("accountName": "nobody")", "\"emailID\": \"" + B + "\""})
                  .size(),
              2u);
}

// The path names "other", yet the recorded calls carry root: for this caller the account in the
// path does not narrow what is deleted.
TEST(Operations, DeleteAsRootActsOnAnyAccount) {
    Fixture f;
    EXPECT_EQ(f.Serve(f.AsUser("root", "PUT", emails("other", idsQuery("delete", {A, B})))).Status(), 200);
    EXPECT_EQ(f.ctrl->calls, (std::vector<std::string>{"delete " + A + " root root", "delete " + B + " root root"}));
}

// A text that is no identifier is never looked up and writes nothing; of the ids that fail, a batch logs the first
// few and counts the rest in one line.
TEST(Operations, OnlyIdentifiersAreLookedUpAndABatchLogsAFewFailures) {
    std::vector<std::string> junk(10'000, "x");
    // Near misses of the identifier form: empty, a path, one character too many, one too few, and
    // the right length with a "g" where a hex digit belongs. With the "x" entries that makes
    // 10,005 texts.
    junk.insert(junk.end(), {"", "../../etc/passwd", A + "0", A.substr(1), "g" + A.substr(1)});
    std::vector<std::string> mixed = junk;
    mixed.insert(mixed.end(), {A, B});
    std::vector<std::string> twenty;
    // Numbers 100 to 119 stay clear of A, B and C, so the fake below, which holds only A, fails
    // all twenty.
    for (int i = 0; i < 20; ++i) twenty.push_back(heldID(100 + i));
    std::vector<std::string> withA = twenty;
    withA.push_back(A);
    // The expected numbers are kept apart because they differ: ids that are no identifiers count
    // as failed in the body, but cause neither a lookup nor a line in the log.
    struct Case {
        std::string name;
        std::vector<std::string> ids;
        size_t lookups;  // Delete calls
        int status;
        std::string body;
        size_t failLines;
        std::string moreLine;    // "" when there is none
        size_t controllerLines;  // of the failures
    };
    // In the mixed case A is deleted and B fails, so the body counts 10,005 + 1 failures out of
    // 10,007 ids, with one failure line for B alone. Of twenty unknown ids five are logged singly
    // and the remaining 15 are summed up.
    const Case cases[] = {
        {"only junk", junk, 0, 500, "", 0, "", 0},
        {"junk and two ids, one held", mixed, 2, 207,
         fmt::format("{{\n    \"successItemCount\": 1,\n    \"failItemCount\": {},\n    \"total\": {}\n}}",
                     junk.size() + 1, junk.size() + 2),
         1, "", 1},
        {"twenty unknown ids", twenty, 20, 500, "", 5, R"("count": 15)", 5},
        {"twenty unknown ids, then one held", withA, 21, 207,
         "{\n    \"successItemCount\": 1,\n    \"failItemCount\": 20,\n    \"total\": 21\n}", 5, R"("count": 15)", 5},
    };
    for (const auto& c : cases) {
        LogFile log;
        Fixture f;
        // The controller's own lines: one for each failure, and one of a fault after a deletion.
        f.ctrl->del = [](std::string_view id, std::string_view, bool) -> base::Status {
            // A is deleted but leaves an error line behind. In the last case it comes after twenty
            // failures, when the single lines are used up, and its line must still reach the log:
            // only the lines of failed deletions may be held back.
            if (id == A) {
                log::Instance().Error("failed to remove email file", {log::String("emailID", std::string(id))});
                return base::Ok();
            }
            log::Instance().Error("error getting email", {log::String("emailID", std::string(id))});
            return base::Fail(missing(id));
        };
        auto w = f.Serve(f.AsUser("nobody", "PUT", emails("nobody", idsQuery("delete", c.ids))));
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_EQ(w.Body(), c.body) << c.name;
        EXPECT_EQ(f.ctrl->calls.size(), c.lookups) << c.name;
        // The summary line says "more emails", so this search does not match it and counts the
        // single lines only.
        EXPECT_EQ(log.Lines({"ERROR", "failed to delete email"}).size(), c.failLines) << c.name;
        const auto more = log.Lines({"ERROR", "failed to delete more emails"});
        if (c.moreLine.empty()) {
            EXPECT_TRUE(more.empty()) << c.name;
        } else {
            // Has to stop the test on a mismatch, as more[0] is read right after.
            ASSERT_EQ(more.size(), 1u) << c.name;
            EXPECT_NE(more[0].find(c.moreLine), std::string::npos) << more[0];
            EXPECT_NE(more[0].find(heldID(119)), std::string::npos) << more[0];  // the last failure's cause
        }
        // The fake writes one such line for every failure, twenty in the third case, and five are
        // expected to remain. The limit therefore covers what the controller logs during a failed
        // deletion, not just the handler's own lines.
        EXPECT_EQ(log.Lines({"ERROR", "error getting email"}).size(), c.controllerLines) << c.name;
        EXPECT_EQ(log.Lines({"ERROR", "failed to remove email file"}).size(),
                  std::find(c.ids.begin(), c.ids.end(), A) == c.ids.end() ? 0u : 1u)
            << c.name;
        // With 10,005 junk ids even two bytes logged for each would pass 16 KiB, so the bound
        // shows that they leave no trace one by one.
        EXPECT_LT(log.Text().size(), 16u * 1024) << c.name;
    }
}

// Release hands the controller one list instead of calling it per id, so the filter shows in the
// list it gets. If no identifier is left the controller is not called and the answer is 422, the
// same status as when nothing matched.
TEST(Operations, ReleaseLooksUpOnlyIdentifiersAndLogsAFewFailures) {
    {
        Fixture f;
        auto w = f.Serve(f.AsUser("nobody", "PUT", emails("nobody", idsQuery("release", {"x", "x", "../x"}))));
        EXPECT_EQ(w.Status(), 422);
        EXPECT_TRUE(f.ctrl->calls.empty());
    }
    LogFile log;
    Fixture f;
    std::vector<std::string> asked;
    f.ctrl->batchRelease = [&](std::string_view, const std::vector<std::string>& ids) {
        asked = ids;
        std::vector<ReleaseResult> out{{A, std::nullopt}};
        // Returns more results than there were ids, to get past the five single log lines. The ids
        // repeat A and B at 10 and 11, which does no harm here, as the results are counted and not
        // matched to the request.
        for (int i = 0; i < 12; ++i) out.push_back({heldID(i), base::Error("exim failed")});
        return base::Result<std::vector<ReleaseResult>>(std::move(out));
    };
    auto w = f.Serve(f.AsUser("nobody", "PUT", emails("nobody", idsQuery("release", {"x", A, "y", B}))));
    EXPECT_EQ(w.Status(), 207);
    // The three counts come from different places: 1 and 12 are the results of the controller,
    // while 4 is the number of ids in the request, "x" and "y" included. They need not add up.
    EXPECT_EQ(w.Body(), "{\n    \"successItemCount\": 1,\n    \"failItemCount\": 12,\n    \"total\": 4\n}");
    EXPECT_EQ(asked, (std::vector<std::string>{A, B}));
    // Five failures are logged singly and the other 12 - 5 = 7 in one line, the same limit as for
    // deletions.
    EXPECT_EQ(log.Lines({"ERROR", "release failed", "exim failed"}).size(), 5u);
    EXPECT_EQ(log.Lines({"ERROR", "release failed for more emails", R"("count": 7)"}).size(), 1u);
}

// Maps what the controller returns to the answer. An error for the whole batch gives 422 or 500.
// Otherwise the results decide: a blocked one gives 429, a mix 207 with counts, failures only 500,
// and no failure 200.
TEST(Operations, ReleaseOutcomes) {
    struct Case {
        std::string name;
        std::function<base::Result<std::vector<ReleaseResult>>()> release;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"nothing matched",
         [] { return base::Result<std::vector<ReleaseResult>>(base::Fail(controllers::ErrNothingToRelease())); }, 422,
         ""},
        {"selection failed",
         [] { return base::Result<std::vector<ReleaseResult>>(base::Fail(base::Error("failed to get email(s)"))); },
         500, ""},
        {"one blocked, one released",
         [] {
             // The blocked error is wrapped, so it has to be recognised through the wrapping and
             // not by its text. It decides the answer although A was released, and no counts are
             // sent.
             return base::Result<std::vector<ReleaseResult>>(std::vector<ReleaseResult>{
                 {A, std::nullopt},
                 {B, base::Wrapf(controllers::ErrReleaseBlocked(), "b: {}", controllers::ErrReleaseBlocked())}});
         },
         429, ""},
        {"one failed otherwise",
         [] {
             return base::Result<std::vector<ReleaseResult>>(
                 std::vector<ReleaseResult>{{A, std::nullopt}, {B, base::Error("exim failed")}});
         },
         207, "{\n    \"successItemCount\": 1,\n    \"failItemCount\": 1,\n    \"total\": 2\n}"},
        {"only one of the two exists",
         [] {
             // An id without a result is not a failure: two were asked for, one came back
             // released, and the answer is a plain 200.
             return base::Result<std::vector<ReleaseResult>>(std::vector<ReleaseResult>{{A, std::nullopt}});
         },
         200, ""},
        {"all failed",
         [] {
             return base::Result<std::vector<ReleaseResult>>(
                 std::vector<ReleaseResult>{{A, base::Error("x")}, {B, base::Error("y")}});
         },
         500, ""},
    };
    for (const auto& c : cases) {
        LogFile log;
        Fixture f;
        std::vector<std::string> gotIds;
        f.ctrl->batchRelease = [&](std::string_view, const std::vector<std::string>& ids) {
            gotIds = ids;
            return c.release();
        };
        auto w = f.Serve(f.AsUser("nobody", "PUT", emails("nobody", idsQuery("release", {A, B}))));
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_EQ(w.Body(), c.body) << c.name;
        // A single call for both ids, where a deletion makes one call per id.
        EXPECT_EQ(f.ctrl->calls, (std::vector<std::string>{"release nobody"})) << c.name;
        EXPECT_EQ(gotIds, (std::vector<std::string>{A, B})) << c.name;
        // The line carries the plain limit error, without the "b: " that the wrapped result had in
        // front.
        if (c.status == 429) {
            EXPECT_EQ(log.Lines({"request failed", R"("error": "release blocked due to limit exceeded")"}).size(), 1u);
        }
        if (c.status == 422) {
            EXPECT_EQ(log.Lines({"request failed", R"("error": "nothing to release, check the ids")"}).size(), 1u);
        }
        // Chosen by name because "all failed" also answers 500 and has no such selection error in
        // its log.
        if (c.name == "selection failed") {
            EXPECT_EQ(log.Lines({"request failed", "failed to release emails: failed to get email(s)"}).size(), 1u);
        }
    }
}

TEST(Operations, WithoutIdsAnyOperationIs200AndUnknownOnesAre400) {
    LogFile log;
    Fixture f;
    // The first three have no ids and get 200 whatever the operation says, with one warning each.
    // The last has an id, so its missing operation is looked at and refused.
    for (std::string q : {"", "?operation=bogus", "?operation=release", "?ids="}) {
        auto w = f.Serve(f.AsUser("nobody", "PUT", emails("nobody", q)));
        EXPECT_EQ(w.Status(), q == "?ids=" ? 400 : 200) << q;  // "ids=" is one empty id
        EXPECT_TRUE(w.Body().empty()) << q;
    }
    // With an id present the operation must match exactly. Names are case-sensitive, so "Delete"
    // and "RELEASE" are as unknown as "bogus".
    for (std::string op : {"Delete", "RELEASE", "bogus", ""}) {
        EXPECT_EQ(f.Serve(f.AsUser("nobody", "PUT", emails("nobody", "?ids=x&operation=" + op))).Status(), 400) << op;
    }
    EXPECT_TRUE(f.ctrl->calls.empty());
    EXPECT_EQ(log.Lines({"WARN", "there is no email ids in operationWithEmail request"}).size(), 3u);
    EXPECT_EQ(log.Lines({"request failed", "unknown operation 'Delete' for email"}).size(), 1u);
}

// 499 takes both conditions: the stream was cut and the client is gone. A cut with the client
// still waiting, or another failure after it left, is a 500. The same status has to reach the
// metrics sample.
TEST(Save, StatusFollowsTheStreamAndTheClient) {
    struct Case {
        std::string name;
        base::Error err;
        bool clientGone;
        int status;
    };
    // Wrapped the way a reader of the stream reports it, so the handler has to find the unexpected
    // end inside the error.
    const auto cut =
        base::Wrapf(base::ErrUnexpectedEOF(), "EmailMessage(0x65): read failed: {}", base::ErrUnexpectedEOF());
    const Case cases[] = {
        {"cut, client gone", cut, true, 499},
        {"cut, client waiting", cut, false, 500},
        {"other failure, client gone", base::Error("save email transaction failed: disk full"), true, 500},
    };
    for (const auto& c : cases) {
        LogFile log;
        Fixture f;
        f.ctrl->save = [&](base::Reader&) { return base::Status(base::Fail(c.err)); };
        Headers h;
        h.Add("Authorization", "Bearer tok123");
        h.Add("Content-Type", "application/octet-stream");
        auto r = Request::Make("POST", "/quarantine/api/v1/emails", h, "stream");
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        // Cancelling before the request is served stands for a client that has already left.
        if (c.clientGone) cancel();
        r.ctx = ctx;
        auto w = f.Serve(std::move(r));
        EXPECT_EQ(w.Status(), c.status) << c.name;
        EXPECT_TRUE(w.Body().empty());
        EXPECT_EQ(log.Lines({"request failed", "save message failed: " + c.err.Text()}).size(), 1u) << c.name;
        ASSERT_EQ(f.sink->Samples().size(), 1u);
        EXPECT_EQ(f.sink->Samples()[0].StatusCode, c.status);
    }

    // Without a `save` set by the test, the fake keeps the stream it was given in `saved`; success
    // is a 201 without a body.
    Fixture f;
    Headers h;
    h.Add("Authorization", "Bearer tok123");
    h.Add("Content-Type", "application/octet-stream");
    auto w = f.Serve("POST", "/quarantine/api/v1/emails", h, "the stream");
    EXPECT_EQ(w.Status(), 201);
    EXPECT_TRUE(w.Body().empty());
    EXPECT_EQ(f.ctrl->saved, "the stream");
}

// One request sets every parameter, with distinct values so that two swapped fields would show.
// Escapes are decoded ("s%40x" to "s@x", "Hi+there" to "Hi there"), repeated names become lists in
// order, and the direction is lowered to "in".
TEST(Search, QueryBecomesTheSearchParameters) {
    LogFile log;
    Fixture f;
    auto w = f.Serve(f.AsUser("nobody", "GET",
                              emails("nobody",
                                     "?ids=1&ids=2&sender=s%40x&recipients=r1&recipients=r2&subject=Hi+there"
                                     "&reason=spam&received_date=10&since=11&received_date_from=12"
                                     "&received_date_to=13&limit=abc&offset=7&order_by=subject-&direction=IN"
                                     "&account_name=other")));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\n    \"items\": [],\n    \"max_count\": 0\n}");
    ASSERT_EQ(f.selected.size(), 1u);
    // A reference into the recorded searches; no further request may be served while it is in use,
    // as the list could move.
    const auto& p = f.selected[0];
    EXPECT_EQ(p.IDs, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(p.Sender, "s@x");
    EXPECT_EQ(p.Recipients, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(p.Subject, "Hi there");
    EXPECT_EQ(p.Reason, "spam");
    EXPECT_EQ(p.ReceivedDate, 10);
    EXPECT_EQ(p.Since, 11);
    EXPECT_EQ(p.ReceivedDateFrom, 12);
    EXPECT_EQ(p.ReceivedDateTo, 13);
    // "abc" is no number: the limit stays 0, the fault is logged, and the search still runs and
    // answers 200.
    EXPECT_EQ(p.Limit, 0);
    EXPECT_EQ(p.Offset, 7);
    EXPECT_EQ(p.OrderBy, "subject-");
    EXPECT_EQ(p.Direction, "in");
    EXPECT_FALSE(p.AnyDirection);
    EXPECT_EQ(p.AccountName, "nobody");  // account_name is root's alone
    EXPECT_EQ(log.Lines({"failed to convert param to int", R"("param": "limit")", R"("paramValue": "abc")"}).size(),
              1u);
}

TEST(Search, RootChoosesTheAccountAndNoDirectionMeansAny) {
    Fixture f;
    f.Serve(f.AsUser("root", "GET", emails("root")));
    // Root's account_name decides, not the "x" in the path. The empty limit is accepted as well.
    f.Serve(f.AsUser("root", "GET", emails("x", "?account_name=bob&limit=")));
    ASSERT_EQ(f.selected.size(), 2u);
    // Root without account_name leaves the account empty, instead of taking "root" from the path.
    EXPECT_EQ(f.selected[0].AccountName, "");
    EXPECT_TRUE(f.selected[0].AnyDirection);
    EXPECT_EQ(f.selected[1].AccountName, "bob");
}

TEST(Search, FailureIs500) {
    LogFile log;
    Fixture f;
    f.select = [](const models::EmailParams& p) -> base::Result<models::EmailResponse> {
        // Puts the direction into the error, so the log line below also proves that an unknown
        // value is passed on to the search rather than refused before it.
        return base::Fail(base::Errorf("invalid email direction: \"{}\"", p.Direction));
    };
    EXPECT_EQ(f.Serve(f.AsUser("root", "GET", emails("root", "?direction=sideways"))).Status(), 500);
    // The backslashes are literal in this raw string: the log writes the quotes inside the error
    // escaped.
    EXPECT_EQ(log.Lines({"request failed", R"(failed to select emails: invalid email direction: \"sideways\")"}).size(),
              1u);
}

TEST(GetEmail, FindsOnlyTheCallersMessageAndFillsItsContent) {
    Fixture f;
    f.select = [](const models::EmailParams& p) -> base::Result<models::EmailResponse> {
        models::EmailResponse r;
        // Plays the account filter of the search. The message belongs to "nobody"; an empty
        // account, which root's request yields, matches too, and "other" gets an empty page that
        // the handler turns into 404.
        if (p.AccountName.empty() || p.AccountName == "nobody") {
            models::Email e;
            e.ID = p.IDs.at(0);
            e.SizeBytes = 5;
            e.AccountName = "nobody";
            r.Items.push_back(e);
            r.MaxCount = 1;
        }
        return r;
    };
    f.ctrl->getMessage = [](std::string_view, bool raw) -> base::Result<controllers::EmailContent> {
        controllers::EmailContent c;
        c.Headers = {{"Subject", {"hi"}}};
        c.Body = "body";
        if (raw) c.RawContent = "raw";
        return c;
    };
    struct Case {
        std::string user, account, query;
        int status;
        std::string call;  // the controller call, "" for none
    };
    // `raw` is compared with "true" without regard to case, so "1" does not count, and of repeated
    // values the first wins.
    const Case cases[] = {
        {"nobody", "nobody", "", 200, "get e1"},
        {"nobody", "nobody", "?raw=TRUE", 200, "get e1 raw"},
        {"nobody", "nobody", "?raw=true&raw=false", 200, "get e1 raw"},
        {"nobody", "nobody", "?raw=1", 200, "get e1"},
        {"root", "anyone", "?raw=True", 200, "get e1 raw"},
        {"other", "other", "", 404, ""},
    };
    for (const auto& c : cases) {
        // The fixture serves all cases, so calls left from the one before would spoil the
        // comparison.
        f.ctrl->calls.clear();
        auto w = f.Serve(f.AsUser(c.user, "GET", emails(c.account, "/e1" + c.query)));
        EXPECT_EQ(w.Status(), c.status) << c.user << c.query;
        EXPECT_EQ(f.ctrl->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
        if (c.status != 200) {
            EXPECT_TRUE(w.Body().empty());
            continue;
        }
        auto body = nlohmann::json::parse(w.Body());
        EXPECT_EQ(body["email_id"], "e1");
        EXPECT_EQ(body["header"]["Subject"][0], "hi");
        // The body travels as base64: "body" becomes "Ym9keQ==".
        EXPECT_EQ(body["body"], "Ym9keQ==");
        // Without raw the key is absent, not empty.
        EXPECT_EQ(body.contains("raw"), c.call.ends_with(" raw")) << c.query;
    }
    // Looks at the search of the last case, the one that ended in 404, so that case has to stay at
    // the end of the table.
    EXPECT_EQ(f.selected.back().AccountName, "other");
    EXPECT_EQ(f.selected.back().IDs, (std::vector<std::string>{"e1"}));
    EXPECT_TRUE(f.selected.back().AnyDirection);
}

// The answer is written from the message as it is sent (or built whole when the debug line needs it): either way
// its bytes are those of the record encoded with the message in memory, for every length modulo three and across
// the encoder's chunks.
TEST(GetEmail, StreamedAnswerHasTheBytesOfTheWholeRecord) {
    Fixture f;
    models::Email found;
    found.ID = "e1";
    // No content below is 77 bytes long, so the size in the answer must come from the record and
    // not from what is streamed.
    found.SizeBytes = 77;
    found.AccountName = "nobody";
    // A quote and a newline force escapes in a field that stands beside the streamed ones.
    found.Subject = "s\"ubj\n";
    f.select = [&](const models::EmailParams&) -> base::Result<models::EmailResponse> {
        models::EmailResponse r;
        r.Items.push_back(found);
        r.MaxCount = 1;
        return r;
    };
    // The fake reads these two by reference, so the loop changes the message by assigning them.
    std::string body, raw;
    f.ctrl->getMessage = [&](std::string_view, bool withRaw) -> base::Result<controllers::EmailContent> {
        controllers::EmailContent c;
        c.Headers = {{"Subject", {"hi"}}, {"X-Two", {"a", "b\"c"}}};
        c.Body = body;
        if (withRaw) c.RawContent = raw;
        return c;
    };
    // The values run through 0 to 250, zero bytes and bytes above 127 included. 200,003 leaves 2
    // modulo three, and the raw text, one byte longer, leaves 0.
    std::string big(200'003, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    const std::pair<std::string, std::string> contents[] = {
        {"", ""}, {"", "x"}, {"b", ""}, {"bo", "raw"}, {"bod", "raw1"}, {"body", "raw12"}, {big, big + "!"},
    };
    for (const auto& [b, rw] : contents) {
        body = b;
        raw = rw;
        for (const bool withRaw : {false, true}) {
            models::Email want = found;
            want.Header = {{"Subject", {"hi"}}, {"X-Two", {"a", "b\"c"}}};
            want.Body = b;
            // Set even when the text is empty: a raw content that was asked for and is empty must
            // still appear in the answer.
            if (withRaw) want.Raw = rw;
            auto expected = base::json::EncodeIndent(base::json::ToValue(want));
            SV_ASSERT_OK(expected);
            const std::string target = emails("nobody", withRaw ? "/e1?raw=true" : "/e1");
            for (const bool debug : {false, true}) {
                // The log exists only in the debug round, so each message is answered in both ways
                // and compared with the same expected bytes.
                std::optional<LogFile> log;
                if (debug) log.emplace();
                auto w = f.Serve(f.AsUser("nobody", "GET", target));
                ASSERT_EQ(w.Status(), 200);
                EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
                // Compared inside EXPECT_TRUE, so a mismatch prints the sizes and not hundreds of
                // kilobytes.
                EXPECT_TRUE(w.Body() == *expected)
                    << "body " << b.size() << " raw " << rw.size() << " with raw " << withRaw << " debug " << debug;
            }
        }
    }
}

TEST(GetEmail, Failures) {
    LogFile log;
    Fixture f;
    f.select = [](const models::EmailParams&) -> base::Result<models::EmailResponse> {
        return base::Fail(base::Error("database is locked"));
    };
    EXPECT_EQ(f.Serve(f.AsUser("root", "GET", emails("a", "/e1"))).Status(), 500);
    EXPECT_EQ(log.Lines({"request failed", "failed to getEmail email [e1]: database is locked"}).size(), 1u);

    // Now the search finds the message and reading its content fails, the second place where a 500
    // can arise.
    f.select = [](const models::EmailParams& p) -> base::Result<models::EmailResponse> {
        models::EmailResponse r;
        models::Email e;
        e.ID = p.IDs.at(0);
        r.Items.push_back(e);
        return r;
    };
    f.ctrl->getMessage = [](std::string_view, bool) -> base::Result<controllers::EmailContent> {
        return base::Fail(base::Error("failed to open file /x: no such file or directory"));
    };
    EXPECT_EQ(f.Serve(f.AsUser("root", "GET", emails("a", "/e2"))).Status(), 500);
    EXPECT_EQ(log.Lines({"ERROR", "failed to get email body", R"("emailID": "e2")"}).size(), 1u);
    EXPECT_EQ(log.Lines({"request failed", R"("error": "failed to open file /x: no such file or directory")"}).size(),
              1u);

    // An empty id never routes: the trailing "/" is not the route.
    EXPECT_EQ(f.Serve(f.AsUser("root", "GET", emails("a", "/"))).Status(), 404);
    // The router cannot deliver an empty id, so the handler is called directly. The caller header
    // is set by hand because the step that normally fills it is skipped, and the outcome is read
    // from the returned value.
    Response w;
    auto r = Request::Make("GET", "/x");
    r.headers.Set(kCallerHeader, "root");
    auto res = f.server->getEmail(w, r);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.err->Text(), "missing email id");
}

TEST(PlainRoutes, HealthAndVersion) {
    Fixture f;
    auto health = f.Serve("GET", "/health");
    EXPECT_EQ(health.Status(), 200);
    EXPECT_EQ(health.Body(), "{\n    \"Status\": \"ok\"\n}");
    EXPECT_EQ(health.Header().Get("Content-Type"), "application/json");
    auto version = f.Serve("GET", "/quarantine/api/v1/version");
    EXPECT_EQ(version.Status(), 200);
    auto v = nlohmann::json::parse(version.Body());
    EXPECT_TRUE(v.contains("version"));
    EXPECT_TRUE(v.contains("components"));
    // A known path with the wrong method is 405. A trailing slash, or /health below the version
    // prefix, is no route at all and gives 404.
    EXPECT_EQ(f.Serve("DELETE", "/quarantine/api/v1/version").Status(), 405);
    EXPECT_EQ(f.Serve("GET", "/quarantine/api/v1/version/").Status(), 404);
    EXPECT_EQ(f.Serve("GET", "/quarantine/api/v1/health").Status(), 404);

    // A client's caller header on routes without the identity step leaves the sample's user empty.
    Headers h;
    h.Add("zq-defined-user-uid", "root");
    f.Serve("GET", "/health", h);
    EXPECT_EQ(f.sink->Samples().back().UserName, "");
}

TEST(PlainRoutes, PrefixFollowsTheVersion) {
    // An empty version must not leave a double slash in the path, and "./v2/" has to shrink to
    // "v2".
    Fixture empty("");
    EXPECT_EQ(empty.Serve("GET", "/quarantine/api/version").Status(), 200);
    Fixture dotted("./v2/");
    EXPECT_EQ(dotted.Serve("GET", "/quarantine/api/v2/version").Status(), 200);
}

}  // namespace
}  // namespace sv::apiserver
