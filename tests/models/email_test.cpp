// The held-message record on its own: its JSON and text forms, blank checks, directions and the checks of a save.
#include "models/email.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/base64.h"
#include "base/json/writer.h"
#include "models/email_direction.h"
#include "models/errors.h"
#include "models/uuid.h"
#include "testing/status.h"

namespace sv::models {
namespace {

// A failed marshal adds a test failure here and hands back empty text, so the caller's comparison
// runs on and fails too.
std::string Indented(const Email& e) {
    auto text = base::json::MarshalIndent(e);
    SV_EXPECT_OK(text);
    return text.value_or("");
}

// A default record has no reasons list at all, written as null, and its script header is a nested
// object written out even when blank. The other empty fields are left out, keys and all.
TEST(EmailJSON, EmptyRecordWritesOnlyReasonsAndScriptHeader) {
    EXPECT_EQ(Indented(Email{}),
              "{\n    \"reasons\": null,\n    \"script_header\": {\n        \"raw\": \"\",\n        \"domain\": \"\",\n"
              "        \"path\": \"\"\n    }\n}");
}

TEST(EmailJSON, FullRecordInFieldOrderWithEscapesBase64AndSortedHeader) {
    Email e;
    e.ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    e.SizeBytes = 42;
    e.AccountName = "alice";
    e.Sender = "s@x.test";
    e.Recipients = {"a@y.test", "b@y.test"};
    e.ReceivedDate = 1700000000;
    e.Subject = "<b>&";
    e.Reasons = std::vector<std::string>{};  // a list that is empty, not an absent one
    e.Direction = "in";
    // The names go in as Subject, From, A-First and must come out in byte order, while the two
    // values of A-First keep the order given here.
    e.Header = {{"Subject", {"<b>&"}}, {"From", {"s@x.test"}}, {"A-First", {"1", "2"}}};
    e.Body = "hi";
    // The second attachment has no type, no name and size 0. Its fields are dropped one by one,
    // but the element itself stays in the list as {}.
    e.Attachments = {{"text/plain", "a.txt", 3}, {"", "", 0}};
    // The explicit length keeps the leading zero byte, at which a plain literal would end. The two
    // bytes 00 ff come out as the base64 text AP8=.
    e.Raw = std::string("\x00\xff", 2);
    e.ScriptHeader = {"raw", "d.test", "/p"};
    // This value and the three after it are set but missing from the expected text: the test fails
    // if one of them starts to appear in the JSON.
    e.SmtpAuth = "auth";
    e.SmtpHelo = "helo";
    e.RemoteClientHostname = "host";
    e.RemoteClientIP = "10.0.0.1";
    auto text = base::json::Marshal(e);
    SV_ASSERT_OK(text);
    EXPECT_EQ(*text, R"({"email_id":"0f8fad5b-d9cb-469f-a165-70867728950e","size_bytes":42,"account_name":"alice",)"
                     R"("sender":"s@x.test","recipients":["a@y.test","b@y.test"],"received_date":1700000000,)"
                     R"("subject":"\u003cb\u003e\u0026","reasons":[],"email_direction":"in",)"
                     R"("header":{"A-First":["1","2"],"From":["s@x.test"],"Subject":["\u003cb\u003e\u0026"]},)"
                     R"("body":"aGk=","attachments":[{"content_type":"text/plain","file_name":"a.txt","size":3},{}],)"
                     R"("raw":"AP8=","script_header":{"raw":"raw","domain":"d.test","path":"/p"}})");
}

// One leftover byte gives two pad signs and two leftover bytes give one. In the last case fb ff bf
// splits into the six-bit values 62, 63, 62, 63, which checks + and /, and its final zero byte
// needs the explicit length 4.
TEST(Base64, StandardAlphabetWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(base::Base64Encode(in), want) << in;
}

TEST(EmailText, StringForm) {
    Email e;
    e.ID = "id1";
    e.Direction = "out";
    e.SizeBytes = 7;
    e.AccountName = "bob";
    e.Sender = "s@x";
    e.Recipients = {"a@y", "b@y"};
    EXPECT_EQ(e.String(),
              "Email{ID: id1, Direction: out, Size: 7, AccountName: bob, Sender: s@x, Recipients: [a@y b@y]}");
    EXPECT_EQ(Email{}.String(), "Email{ID: , Direction: , Size: 0, AccountName: , Sender: , Recipients: []}");
}

TEST(EmailParts, BlankAfterTrimmingUnicodeSpace) {
    // This is U+00A0 as its two UTF-8 bytes. A trim that knows only ASCII spaces would leave it
    // standing and take the field for filled.
    const std::string nbsp = "\xc2\xa0";
    EXPECT_TRUE(Attachment{}.Empty());
    EXPECT_TRUE((Attachment{" \t", nbsp + "\n", 0}).Empty());
    EXPECT_FALSE((Attachment{"", "", 1}).Empty());
    EXPECT_FALSE((Attachment{"", " a ", 0}).Empty());
    EXPECT_TRUE(ScriptHeader{}.Empty());
    EXPECT_TRUE((ScriptHeader{nbsp, "\u3000", " "}).Empty());
    EXPECT_FALSE((ScriptHeader{"", "", "/x"}).Empty());
}

TEST(EmailDirectionTest, TextsColumnsAndParsing) {
    struct Case {
        int64_t value;
        std::string_view text, column;
        bool undefined;
    };
    for (const Case& c : std::vector<Case>{{1, "out", "used_bytes_out", false},
                                           {2, "in", "used_bytes_in", false},
                                           {0, "undefined", "", true},
                                           {3, "undefined", "", true},
                                           {-1, "undefined", "", true}}) {
        // Casting the raw number lets the table hold values that name no direction, such as 3 and
        // -1; they must behave like 0.
        const auto d = static_cast<EmailDirection>(c.value);
        EXPECT_EQ(String(d), c.text) << c.value;
        EXPECT_EQ(GetALUsedBytesColumnName(d), c.column) << c.value;
        EXPECT_EQ(IsUndefined(d), c.undefined) << c.value;
    }
    EXPECT_EQ(EmailDirectionFromString("in"), EmailDirection::In);
    EXPECT_EQ(EmailDirectionFromString("out"), EmailDirection::Out);
    // Parsing is exact, with no case folding and no trimming. The word that String gives for an
    // undefined value reads back as Undefined.
    for (std::string_view s : {"IN", " out", "Out", "", "undefined"}) {
        EXPECT_EQ(EmailDirectionFromString(s), EmailDirection::Undefined) << s;
    }
}

TEST(EmailUUID, LowerCaseVersion4AndUnique) {
    const std::string a = NewUUID();
    // An assertion, since the fixed positions read below need all 36 characters: groups of
    // 8-4-4-4-12 hex digits with four dashes between them.
    ASSERT_EQ(a.size(), 36u) << a;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-') << a;
        } else {
            EXPECT_TRUE(std::isdigit(a[i]) || (a[i] >= 'a' && a[i] <= 'f')) << a;
        }
    }
    EXPECT_EQ(a[14], '4') << a;                                               // version 4
    EXPECT_NE(std::string_view("89ab").find(a[19]), std::string::npos) << a;  // RFC 4122 variant
    EXPECT_NE(a, NewUUID());
}

// ID is left empty, and each case below spoils one field of a fresh copy, so a refusal can be
// traced to that field.
Email Valid() {
    Email e;
    e.SizeBytes = 10;
    e.AccountName = "u";
    e.Recipients = {"r@x"};
    e.ReceivedDate = 1;
    e.Direction = "out";
    return e;
}

TEST(EmailPrepareForInsert, RefusesIncompleteRecordsButKeepsTheNewID) {
    struct Case {
        std::string name;
        std::function<void(Email&)> change;
        const base::Error* want;
    };
    const std::vector<Case> cases = {
        {"no account", [](Email& e) { e.AccountName.clear(); }, &ErrMissingRequiredFields()},
        {"no recipients", [](Email& e) { e.Recipients.clear(); }, &ErrMissingRequiredFields()},
        {"no date", [](Email& e) { e.ReceivedDate = 0; }, &ErrMissingRequiredFields()},
        {"size 0", [](Email& e) { e.SizeBytes = 0; }, &ErrMissingRequiredFields()},
        {"negative size", [](Email& e) { e.SizeBytes = -5; }, &ErrMissingRequiredFields()},
        {"direction IN", [](Email& e) { e.Direction = "IN"; }, &ErrInvalidEmailDirection()},
        {"no direction", [](Email& e) { e.Direction.clear(); }, &ErrInvalidEmailDirection()},
    };
    for (const auto& c : cases) {
        Email e = Valid();
        c.change(e);
        auto objects = e.prepareForInsert();
        ASSERT_FALSE(objects.has_value()) << c.name;
        EXPECT_TRUE(base::Is(objects.error(), *c.want)) << c.name << ": " << objects.error().Text();
        // Valid sets no ID, so these 36 characters must come from the call that refused the
        // record. A refused call therefore still changes the record it is made on.
        EXPECT_EQ(e.ID.size(), 36u) << c.name;
    }
}

}  // namespace
}  // namespace sv::models
