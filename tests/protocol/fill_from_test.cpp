/*
 * Feeds hand-built byte streams to FillFrom and compares the record it leaves, after failures as
 * well as successes, because what was read before an error stays in place. Two sets passed with
 * the stream decide which containers are kept; the rest are skipped by their length. A table of
 * cases runs at several read sizes, so the result cannot depend on how the input is cut. The tests
 * after it follow the identity of errors through the wrapping, reuse of a filled record, and the
 * accessors without any stream.
 */
#include <gtest/gtest.h>

#include <functional>

#include "log/log.h"
#include "protocol/stream.h"
#include "protocol/testio.h"
#include "testing/status.h"

namespace sv::protocol {
namespace {

using namespace std::string_literals;
using testing::C;
using testing::ChunkReader;
using testing::Head;
using testing::Header;

// A stream that ends without both of these fails even when it is well formed.
const ContainersSet kStoreRequired = NewContainersSet(CType::EmailMessage, CType::EmailDirection);
// EmailIngestionTime is in neither set, so the one in the stored message below has to be dropped
// without a trace in the record.
const ContainersSet kStoreOptional =
    NewContainersSet(CType::RemoteClientHostname, CType::RemoteClientIP, CType::SMTPRecipients, CType::SMTPMailFrom,
                     CType::SMTPAuth, CType::SMTPHelo, CType::RspamdUID, CType::EmailSubject, CType::AttachmentInfo,
                     CType::SenderScriptInfo, CType::SenderObject, CType::ClassificationReason);

// The stream the spam filter posts for a typical held message.
std::string StoredMessage(uint8_t version) {
    // Covers the different routes in one stream: single values, a repeated code, a dropped
    // container and the message. The message is 18 bytes long: 11 for the subject line, 2 line
    // feeds, and 5 for the body with its line feed.
    return Header(version) + C(CType::EmailDirection, "out") + C(CType::RspamdUID, "alice") +
           C(CType::SMTPMailFrom, "a@x.test") + C(CType::SMTPRecipients, "b@y.test") +
           C(CType::SMTPRecipients, "c@y.test") + C(CType::ClassificationReason, "a,,b") +
           C(CType::EmailIngestionTime, "123") + C(CType::EmailMessage, "Subject: hi\n\nbody\n");
}

// The first fields are the input of a case and those from err on are what is expected. A field
// left out of a row keeps its default and is still compared, so a row also states what must stay
// empty. Designated initializers have to follow the order of declaration here.
struct FillCase {
    std::string name{};
    // A literal with a zero byte in it needs the s suffix; converted from a plain literal, the
    // string would stop at the zero.
    std::string input{};
    ContainersSet required{};
    ContainersSet optional{};
    // Decides where the message goes: with a destination it is written there and EmailMessage
    // stays empty, without one it is kept in EmailMessage.
    bool withDst = false;
    // Compared as the whole text, so it also pins which step failed and how the causes are
    // chained.
    std::string err{};  // empty: success
    // Rows that fail in the header set this to 0, because the record takes over a version only
    // once the header has been accepted.
    ProtocolVersion version = 2;
    std::map<CType, std::string> single{};
    // Values stand in the order in which they arrived. A code that may repeat is found here even
    // if it came once, as the lone AttachmentInfo in the table shows.
    std::map<CType, std::vector<std::string>> multi{};
    std::string message{};
    std::string dst{};
    // The length announced by the last message head, not the number of bytes copied. A message cut
    // after 4 of 10 bytes leaves 10, and "first " followed by "second!" leaves 7 although the
    // destination holds 13.
    int64_t size = 0;
    // The fingerprint has a field of its own and must not turn up among the single values.
    std::string publicKey{};
};

// Missing containers are counted by distinct required code. EmailDirection sent twice therefore
// gives "read 1 out of 2", with the later value kept, and a code named in both sets still counts
// as required. This count matters when the stream ends cleanly between containers; a cut inside
// one reports the failed read instead.
std::vector<FillCase> FillCases() {
    // Rows about the version or the magic bytes build their own header instead of using this one.
    const auto v2 = Header(2);
    // The value of the unknown code 0x01 is six bytes that look like a one-byte message container.
    // A reader that skipped just the head would take them for a message, which is why EmailMessage
    // is among the optional codes there. In the rows that end early the wording depends on the
    // place: a partly read head or kept value gives "unexpected EOF", a kept value with no byte at
    // all gives "EOF", and skipping a container or copying the message to the destination gives
    // "EOF" even after some bytes.
    return {
        {.name = "header alone, two required",
         .input = v2,
         .required = kStoreRequired,
         .err = "read 0 out of 2 required containers"},
        {.name = "header alone, nothing required", .input = v2},
        {.name = "header alone, version 1", .input = Header(1), .version = 1},
        {.name = "stored message v2",
         .input = StoredMessage(2),
         .required = kStoreRequired,
         .optional = kStoreOptional,
         .withDst = true,
         .single = {{CType::EmailDirection, "out"},
                    {CType::RspamdUID, "alice"},
                    {CType::SMTPMailFrom, "a@x.test"},
                    {CType::ClassificationReason, "a,,b"}},
         .multi = {{CType::SMTPRecipients, {"b@y.test", "c@y.test"}}},
         .dst = "Subject: hi\n\nbody\n",
         .size = 18},
        {.name = "stored message v1 reads like v2",
         .input = StoredMessage(1),
         .required = kStoreRequired,
         .optional = kStoreOptional,
         .withDst = true,
         .version = 1,
         .single = {{CType::EmailDirection, "out"},
                    {CType::RspamdUID, "alice"},
                    {CType::SMTPMailFrom, "a@x.test"},
                    {CType::ClassificationReason, "a,,b"}},
         .multi = {{CType::SMTPRecipients, {"b@y.test", "c@y.test"}}},
         .dst = "Subject: hi\n\nbody\n",
         .size = 18},
        {.name = "message kept in memory without a destination",
         .input = v2 + C(CType::EmailDirection, "in") + C(CType::EmailMessage, "raw"),
         .required = kStoreRequired,
         .single = {{CType::EmailDirection, "in"}},
         .message = "raw",
         .size = 3},
        {.name = "message in neither set is dropped",
         .input = v2 + C(CType::EmailMessage, "raw") + C(CType::EmailSubject, "s"),
         .optional = NewContainersSet(CType::EmailSubject),
         .single = {{CType::EmailSubject, "s"}}},
        {.name = "repeated codes append, single codes keep the last",
         .input = v2 + C(CType::SMTPRecipients, "r1") + C(CType::EmailSubject, "first") +
                  C(CType::AttachmentInfo, "{}") + C(CType::SMTPRecipients, "r2") + C(CType::EmailSubject, "second"),
         .optional = NewContainersSet(CType::SMTPRecipients, CType::EmailSubject, CType::AttachmentInfo),
         .single = {{CType::EmailSubject, "second"}},
         .multi = {{CType::SMTPRecipients, {"r1", "r2"}}, {CType::AttachmentInfo, {"{}"}}}},
        {.name = "unknown code dropped whole, next one read",
         .input = v2 + Head(0x01, 6) + "\x65\0\0\0\x01z"s + C(CType::EmailSubject, "s"),
         .optional = NewContainersSet(CType::EmailSubject, CType::EmailMessage),
         .single = {{CType::EmailSubject, "s"}}},
        {.name = "second message appended to the destination",
         .input = v2 + C(CType::EmailMessage, "first ") + C(CType::EmailMessage, "second!"),
         .required = NewContainersSet(CType::EmailMessage),
         .withDst = true,
         .dst = "first second!",
         .size = 7},
        {.name = "empty value is kept",
         .input = v2 + C(CType::EmailSubject, "") + C(CType::SMTPRecipients, ""),
         .optional = NewContainersSet(CType::EmailSubject, CType::SMTPRecipients),
         .single = {{CType::EmailSubject, ""}},
         .multi = {{CType::SMTPRecipients, {""}}}},
        {.name = "empty message to the destination",
         .input = v2 + C(CType::EmailMessage, ""),
         .required = NewContainersSet(CType::EmailMessage),
         .withDst = true},
        {.name = "code in both sets is required",
         .input = v2 + C(CType::EmailDirection, "out"),
         .required = kStoreRequired,
         .optional = kStoreRequired,
         .err = "read 1 out of 2 required containers",
         .single = {{CType::EmailDirection, "out"}}},
        {.name = "repeated required code counts once",
         .input = v2 + C(CType::EmailDirection, "out") + C(CType::EmailDirection, "in"),
         .required = kStoreRequired,
         .err = "read 1 out of 2 required containers",
         .single = {{CType::EmailDirection, "in"}}},
        {.name = "public key fingerprint has its own field",
         .input = v2 + C(CType::PublicKeyFingerprint, "fp"),
         .optional = NewContainersSet(CType::PublicKeyFingerprint),
         .publicKey = "fp"},
        {.name = "public key fingerprint not requested is dropped", .input = v2 + C(CType::PublicKeyFingerprint, "fp")},
        {.name = "ends inside a container head",
         .input = v2 + C(CType::EmailSubject, "s") + Head(0x44, 3).substr(0, 3),
         .optional = NewContainersSet(CType::EmailSubject),
         .err = "failed to read container header: unexpected EOF",
         .single = {{CType::EmailSubject, "s"}}},
        {.name = "ends right after a head announcing 10 bytes",
         .input = v2 + Head(0x74, 10),
         .optional = NewContainersSet(CType::EmailSubject),
         .err = "failed to read container data: EOF"},
        {.name = "ends 4 bytes into a value of 10",
         .input = v2 + Head(0x74, 10) + "abcd",
         .optional = NewContainersSet(CType::EmailSubject),
         .err = "failed to read container data: unexpected EOF"},
        {.name = "ends inside a dropped container",
         .input = v2 + Head(0x54, 10) + "abcd",
         .err = "failed to discard bytes: EOF"},
        {.name = "ends inside the message going to the destination",
         .input = v2 + Head(0x65, 10) + "abcd",
         .required = NewContainersSet(CType::EmailMessage),
         .withDst = true,
         .err = "failed to write email message from stream to dst: EOF",
         .dst = "abcd",
         .size = 10},
        {.name = "ends right after the message head",
         .input = v2 + Head(0x65, 10),
         .required = NewContainersSet(CType::EmailMessage),
         .withDst = true,
         .err = "failed to write email message from stream to dst: EOF",
         .size = 10},
        {.name = "empty input",
         .input = "",
         .err = "failed to check magic: failed to read stream magic and version (4 bytes): EOF",
         .version = 0},
        {.name = "input ends inside the header",
         .input = "\xEA\xFF",
         .err = "failed to check magic: failed to read stream magic and version (4 bytes): unexpected EOF",
         .version = 0},
        {.name = "unsupported version 3",
         .input = Header(3) + C(CType::EmailSubject, "s"),
         .err = "failed to check magic: wrong stream header: unsupported protocol version: 0x3",
         .version = 0},
        {.name = "unsupported version 0",
         .input = Header(0),
         .err = "failed to check magic: wrong stream header: unsupported protocol version: 0x0",
         .version = 0},
        {.name = "unsupported version 0xff",
         .input = Header(0xff),
         .err = "failed to check magic: wrong stream header: unsupported protocol version: 0xff",
         .version = 0},
        {.name = "wrong first magic byte",
         .input = "\x00\xFF\xE6\x02"s + C(CType::EmailSubject, "s"),
         .err = "failed to check magic: wrong stream header",
         .version = 0},
        {.name = "wrong third magic byte",
         .input = "\xEA\xFF\xE7\x01",
         .err = "failed to check magic: wrong stream header",
         .version = 0},
    };
}

// The same stream cut into reads of any size must give the same record.
class FillFromTest : public ::testing::TestWithParam<size_t> {};

// A failed ASSERT leaves the whole function, so the remaining rows are not run at that read size;
// a failed EXPECT lets them go on.
TEST_P(FillFromTest, Table) {
    for (const auto& c : FillCases()) {
        // Adds the name of the row to failure messages, which otherwise show just a line shared by
        // the whole table.
        SCOPED_TRACE(c.name);
        ChunkReader in(c.input, GetParam());
        base::StringWriter dst;
        // A new record for each row, because FillFrom adds to what is already there.
        auto s = NewStreamWithLogger(log::Instance());
        auto res = s.FillFrom(in, c.required, c.optional, c.withDst ? &dst : nullptr);
        if (c.err.empty()) {
            SV_EXPECT_OK(res);
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error().Text(), c.err);
        }
        // From here on failed rows are checked too: the record must hold exactly what came before
        // the error.
        EXPECT_EQ(s.ProtocolVersion, c.version);
        EXPECT_EQ(s.SingleValueContainers, c.single);
        EXPECT_EQ(s.MultipleValuesContainers, c.multi);
        EXPECT_EQ(s.EmailMessage, c.message);
        // Also compared when no destination was passed; it must then be empty.
        EXPECT_EQ(dst.Data(), c.dst);
        EXPECT_EQ(s.EmailMessageSize, c.size);
        EXPECT_EQ(s.PublicKeyFp, c.publicKey);
    }
}

// Size 1 splits every field, 3 and 7 do not line up with the four-byte header or the five-byte
// heads, and the last is larger than any input in the table. At size 3, for instance, the header
// cannot arrive in one read.
INSTANTIATE_TEST_SUITE_P(ReadSizes, FillFromTest, ::testing::Values(1, 3, 7, 1 << 20));

// Which fixed error a failure carries decides 499 against 500 upstream, so the identity must survive the wrapping.
TEST(FillFromErrors, EndOfInputCauses) {
    // The three flags are the expected answers of Is for the three fixed errors, and each row sets
    // exactly one of them.
    struct Case {
        std::string name;
        std::string input;
        bool eof;
        bool unexpected;
        bool wrongHeader;
    };
    const auto v2 = Header(2);
    const auto subject = NewContainersSet(CType::EmailSubject);
    // A cut right after a head carries the same EOF as an empty stream, so these two differ in
    // their text and not in their identity. "abcd" is long enough for a header, which makes it
    // fail on its content and not on its length.
    for (const auto& c : std::vector<Case>{
             {"empty", "", true, false, false},
             {"cut header", "\xEA", false, true, false},
             {"cut head", v2 + "\x74\0"s, false, true, false},
             {"no value byte", v2 + Head(0x74, 10), true, false, false},
             {"some value bytes", v2 + Head(0x74, 10) + "abc", false, true, false},
             {"version 3", Header(3), false, false, true},
             {"bad magic", "abcd", false, false, true},
         }) {
        SCOPED_TRACE(c.name);
        base::StringReader in(c.input);
        auto s = NewStreamWithLogger(log::Instance());
        // Nothing is required, so a missing container cannot be the reason for the failure.
        auto res = s.FillFrom(in, {}, subject);
        ASSERT_FALSE(res.has_value());
        // All three questions are put to each error, so one that matched a second cause would fail
        // as well.
        EXPECT_EQ(res.error().Is(base::ErrEOF()), c.eof);
        EXPECT_EQ(res.error().Is(base::ErrUnexpectedEOF()), c.unexpected);
        EXPECT_EQ(res.error().Is(ErrWrongStreamHeader()), c.wrongHeader);
    }
}

// A body reader that fails (a client gone mid-request) must show through, wherever the stream is cut.
TEST(FillFromErrors, ReaderErrorsPassThrough) {
    const base::Error reset("connection reset by peer");
    struct Case {
        std::string name;
        std::string input;
        std::string err;
    };
    const auto v2 = Header(2);
    // The reader hands out the input and then fails instead of ending. At a boundary this is what
    // separates failure from success: a plain end after the bare header would be accepted, since
    // nothing is required.
    for (const auto& c : std::vector<Case>{
             {"in the header", "\xEA\xFF",
              "failed to check magic: failed to read stream magic and version (4 bytes): "
              "connection reset by peer"},
             {"at a boundary", v2, "failed to read container header: connection reset by peer"},
             {"in a head", v2 + "\x65\0"s, "failed to read container header: connection reset by peer"},
             {"in the message", v2 + Head(0x65, 100) + "abc",
              "failed to write email message from stream to dst: connection reset by peer"},
             {"in a value", v2 + Head(0x74, 100) + "abc", "failed to read container data: connection reset by peer"},
             {"in a dropped value", v2 + Head(0x54, 100), "failed to discard bytes: connection reset by peer"},
         }) {
        SCOPED_TRACE(c.name);
        // The second round has the reader itself fail with the unexpected-end error, which must
        // come through like any other. The list holds copies, so the text check below relies on
        // SameAs matching a copy to its original.
        for (const auto& end : {reset, base::ErrUnexpectedEOF()}) {
            // Reads of two bytes bring the header and the heads in pieces, so errors also strike
            // after part of a field has arrived.
            ChunkReader in(c.input, 2, end);
            base::StringWriter dst;
            auto s = NewStreamWithLogger(log::Instance());
            // The destination sends the message down the copying path, while the subject is read
            // into memory; 0x54 is in neither set and is skipped.
            auto res = s.FillFrom(in, {}, NewContainersSet(CType::EmailMessage, CType::EmailSubject), &dst);
            ASSERT_FALSE(res.has_value());
            EXPECT_TRUE(res.error().Is(end));
            // The expected texts spell out the reset error, so they do not apply to the other one.
            if (end.SameAs(reset)) {
                EXPECT_EQ(res.error().Text(), c.err);
            }
        }
    }
}

// A reader that ends with the fixed EOF error itself, as some do, is a plain end.
TEST(FillFromErrors, ReaderEndingWithEOFErrorIsAPlainEnd) {
    ChunkReader in(Header(2) + C(CType::EmailSubject, "s"), 5, base::ErrEOF());
    auto s = NewStreamWithLogger(log::Instance());
    // The subject is required, so success also shows that it was counted before the end was met.
    SV_ASSERT_OK(s.FillFrom(in, NewContainersSet(CType::EmailSubject), {}));
    EXPECT_EQ(s.GetSingleContainerValue(CType::EmailSubject), "s");
}

TEST(FillFromErrors, DestinationFailure) {
    const base::Error full("write /spool/x: no space left on device");
    // Takes three bytes and then fails, which puts the error in the middle of the six-byte
    // message.
    testing::FailingWriter dst(3, full);
    base::StringReader in(Header(2) + C(CType::EmailMessage, "abcdef") + C(CType::EmailSubject, "s"));
    auto s = NewStreamWithLogger(log::Instance());
    auto res = s.FillFrom(in, NewContainersSet(CType::EmailMessage), NewContainersSet(CType::EmailSubject), &dst);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(),
              "failed to write email message from stream to dst: write /spool/x: no space left on device");
    EXPECT_TRUE(res.error().Is(full));
    // Bytes written before the failure stay in the destination, so a caller must not take its
    // content for a whole message.
    EXPECT_EQ(dst.Data(), "abc");
    // The size is known from the head before copying starts, so it is 6 although 3 bytes got
    // through.
    EXPECT_EQ(s.EmailMessageSize, 6);
    // The subject follows the message in the input. Reading stops at the first failure and never
    // gets to it.
    EXPECT_TRUE(s.SingleValueContainers.empty());
}

// FillFrom does not clear the record first: untouched codes stay, repeated ones are appended after
// the existing values, and the version comes from the new stream.
TEST(FillFrom, AddsToWhatTheRecordHolds) {
    auto s = NewStreamWithLogger(log::Instance());
    s.SetContainerValue(CType::RspamdUID, "kept");
    s.SetContainerValue(CType::SMTPRecipients, "r0");
    base::StringReader in(Header(1) + C(CType::SMTPRecipients, "r1") + C(CType::EmailSubject, "s"));
    SV_ASSERT_OK(s.FillFrom(in, {}, NewContainersSet(CType::SMTPRecipients, CType::EmailSubject)));
    EXPECT_EQ(s.GetSingleContainerValue(CType::RspamdUID), "kept");
    EXPECT_EQ(s.GetMultipleContainerValue(CType::SMTPRecipients), (std::vector<std::string>{"r0", "r1"}));
    EXPECT_EQ(s.ProtocolVersion, 1);
}

TEST(FillFrom, KeepsWhatWasReadBeforeAFailure) {
    auto s = NewStreamWithLogger(log::Instance());
    // The subject announces five bytes and the input ends after two.
    base::StringReader in(Header(2) + C(CType::EmailDirection, "out") + C(CType::SMTPRecipients, "r1") + Head(0x74, 5) +
                          "ab");
    auto res = s.FillFrom(in, kStoreRequired, kStoreOptional);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(s.GetSingleContainerValue(CType::EmailDirection), "out");
    EXPECT_EQ(s.GetMultipleContainerValue(CType::SMTPRecipients), std::vector<std::string>{"r1"});
    // A partly read value is not stored. The getter returns an empty string for an absent code as
    // well as for an empty value; telling them apart takes a look at the map.
    EXPECT_EQ(s.GetSingleContainerValue(CType::EmailSubject), "");
}

TEST(Stream, ContainerValueAccessors) {
    auto s = NewStreamWithLogger(log::Instance());
    EXPECT_EQ(s.GetSingleContainerValue(CType::EmailSubject), "");
    EXPECT_TRUE(s.GetMultipleContainerValue(CType::SMTPRecipients).empty());
    // The setter picks the place by code: AttachmentInfo is appended to its list, while the
    // subject, the message and the fingerprint are replaced.
    s.SetContainerValue(CType::EmailSubject, "a");
    s.SetContainerValue(CType::EmailSubject, "b");
    s.SetContainerValue(CType::AttachmentInfo, "x");
    s.SetContainerValue(CType::AttachmentInfo, "y");
    // Setting the message twice keeps the last one, unlike two messages read into a destination,
    // which are joined.
    s.SetContainerValue(CType::EmailMessage, "m1");
    s.SetContainerValue(CType::EmailMessage, "m2");
    s.SetContainerValue(CType::PublicKeyFingerprint, "fp");
    // A code without a name is stored as a single value. The setter consults no set of requested
    // codes, whereas FillFrom would drop this one unless it was asked for.
    s.SetContainerValue(static_cast<CType>(0x01), "odd");
    EXPECT_EQ(s.GetSingleContainerValue(CType::EmailSubject), "b");
    EXPECT_EQ(s.GetMultipleContainerValue(CType::AttachmentInfo), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(s.EmailMessage, "m2");
    EXPECT_EQ(s.PublicKeyFp, "fp");
    EXPECT_EQ(s.GetSingleContainerValue(static_cast<CType>(0x01)), "odd");
    // Codes with a place of their own must not be held a second time in the single-value map.
    EXPECT_FALSE(s.SingleValueContainers.contains(CType::EmailMessage));
    EXPECT_FALSE(s.SingleValueContainers.contains(CType::PublicKeyFingerprint));
    EXPECT_FALSE(s.SingleValueContainers.contains(CType::AttachmentInfo));
}

}  // namespace
}  // namespace sv::protocol
