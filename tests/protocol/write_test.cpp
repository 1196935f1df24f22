/*
 * Checks the bytes that Stream::Write puts out: the header with the version, the containers that
 * have a value, and the message last. The expected bytes are built with the helpers from testio.h
 * and compared with what a StringWriter collected, or read back through FillFrom into a second
 * stream. A FailingWriter with limited room then stops the output at chosen offsets, to pin down
 * the error and the bytes already sent for each step.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "protocol/stream.h"
#include "protocol/testio.h"
#include "testing/status.h"

namespace sv::protocol {
namespace {

using namespace std::string_literals;
using testing::C;
using testing::FailingWriter;
using testing::Header;

Stream NewStream() { return NewStreamWithLogger(log::Instance()); }

TEST(Write, EmptyStreamIsHeaderAndEmptyMessage) {
    for (uint8_t version : {1, 2}) {
        auto s = NewStream();
        s.ProtocolVersion = version;
        base::StringWriter w;
        SV_ASSERT_OK(s.Write(w));
        // The s suffix keeps the NUL bytes, which a plain C string would cut off. The message
        // container is written even when empty: its code 0x65 and a length of four zero bytes.
        EXPECT_EQ(w.Data(), "\xEA\xFF\xE6"s + static_cast<char>(version) + "\x65\0\0\0\0"s);
    }
}

TEST(Write, InvalidVersionWritesNothing) {
    for (uint8_t version : {0, 3, 255}) {
        auto s = NewStream();
        s.ProtocolVersion = version;
        s.EmailMessage = "m";
        base::StringWriter w;
        // The version is checked before the first byte goes out, so a refused stream leaves the
        // writer empty.
        auto res = s.Write(w);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), "invalid protocol version " + std::to_string(version));
        EXPECT_EQ(w.Data(), "");
    }
}

// What goes out is what the node reads back; empty values are left out, except the message.
TEST(Write, RoundTripBothVersions) {
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(version);
        auto s = NewStream();
        s.ProtocolVersion = version;
        s.SetContainerValue(CType::EmailDirection, "out");
        s.SetContainerValue(CType::SMTPMailFrom, "a@x.test");
        s.SetContainerValue(CType::SMTPHelo, "");
        s.SetContainerValue(CType::SMTPRecipients, "b@y.test");
        s.SetContainerValue(CType::SMTPRecipients, "");
        s.SetContainerValue(CType::SMTPRecipients, "c@y.test");
        // A code given as a bare number with a value holding NUL and 0xff: values are binary and
        // must not be treated as C strings.
        s.SetContainerValue(static_cast<CType>(0x01), std::string("\0\xff", 2));
        s.EmailMessage = "X-Sorvan-Quarantine-Action: released\r\nSubject: hi\r\n\r\nbody";
        base::StringWriter w;
        SV_ASSERT_OK(s.Write(w));

        const std::string& out = w.Data();
        EXPECT_EQ(out.substr(0, 4), Header(version));
        // The message must come last. Its container takes five bytes more than the text: one for
        // the code and four for the length.
        EXPECT_EQ(out.substr(out.size() - s.EmailMessage.size() - 5), C(CType::EmailMessage, s.EmailMessage));
        EXPECT_EQ(out.find("\x68\0\0\0\0"s), std::string::npos);  // empty SMTPHelo not written

        auto back = NewStream();
        ContainersSet all;
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not
        // end.
        for (int code = 0; code < 256; ++code) all.insert(static_cast<CType>(code));
        base::StringReader in(out);
        SV_ASSERT_OK(back.FillFrom(in, NewContainersSet(CType::EmailMessage), all));
        EXPECT_EQ(back.ProtocolVersion, version);
        EXPECT_EQ(back.EmailMessage, s.EmailMessage);
        EXPECT_EQ(back.EmailMessageSize, static_cast<int64_t>(s.EmailMessage.size()));
        EXPECT_EQ(back.GetMultipleContainerValue(CType::SMTPRecipients),
                  (std::vector<std::string>{"b@y.test", "c@y.test"}));
        // Comparing the whole map also shows what must stay out of it: the empty SMTPHelo, the
        // recipients, which are kept as a list of values, and the message, which has its own
        // field.
        EXPECT_EQ(back.SingleValueContainers,
                  (std::map<CType, std::string>{{CType::EmailDirection, "out"},
                                                {CType::SMTPMailFrom, "a@x.test"},
                                                {static_cast<CType>(0x01), std::string("\0\xff", 2)}}));
    }
}

TEST(Write, PublicKeyFingerprintOnlyWhenSetAndFirst) {
    auto s = NewStream();
    s.ProtocolVersion = 2;
    s.SetContainerValue(CType::EmailSubject, "s");
    base::StringWriter plain;
    SV_ASSERT_OK(s.Write(plain));
    EXPECT_EQ(plain.Data(), Header(2) + C(CType::EmailSubject, "s") + C(CType::EmailMessage, ""));

    // The same stream is written a second time, so Write must leave its containers in place.
    s.PublicKeyFp = "fp";
    base::StringWriter keyed;
    SV_ASSERT_OK(s.Write(keyed));
    EXPECT_EQ(keyed.Data(), Header(2) + C(CType::PublicKeyFingerprint, "fp") + C(CType::EmailSubject, "s") +
                                C(CType::EmailMessage, ""));
}

// A writer that gives out at byte `room`: the error names the container, matches WriteContainer's error, and what
// was written before stays written.
TEST(Write, FailuresAtEachStep) {
    const base::Error full("write: broken pipe");
    auto s = NewStream();
    s.ProtocolVersion = 2;
    s.SetContainerValue(CType::EmailSubject, "hello");
    s.EmailMessage = "msg";
    const std::string whole = Header(2) + C(CType::EmailSubject, "hello") + C(CType::EmailMessage, "msg");

    struct Case {
        size_t room;
        std::string err;
        bool writeContainer;
    };
    // The 22 bytes of the whole output are laid out as header 0-3, subject head 4-8, "hello" 9-13,
    // message head 14-18 and "msg" 19-21. Room 6 therefore breaks inside the subject head, and
    // room 11 two bytes into its value. Only a break inside a value reports byte counts. Room 20
    // leaves one byte for "msg", hence 1 of 3.
    for (const auto& c : std::vector<Case>{
             {0, "faield to write magic: write: broken pipe", false},
             {2, "faield to write magic: write: broken pipe", false},
             {4, "EmailSubject(0x74): failed to write container: write: broken pipe: WriteContainer error", true},
             {6, "EmailSubject(0x74): failed to write container: write: broken pipe: WriteContainer error", true},
             {9,
              "EmailSubject(0x74): failed to write container: wirtten 0 bytes but expect - 5; error - write: broken "
              "pipe; WriteContainer error",
              true},
             {11,
              "EmailSubject(0x74): failed to write container: wirtten 2 bytes but expect - 5; error - write: "
              "broken pipe; WriteContainer error",
              true},
             {14, "EmailMessage(0x65): failed to write container: write: broken pipe: WriteContainer error", true},
             {20,
              "EmailMessage(0x65): failed to write container: wirtten 1 bytes but expect - 3; error - write: "
              "broken pipe; WriteContainer error",
              true},
         }) {
        SCOPED_TRACE(c.room);
        FailingWriter w(c.room, full);
        auto res = s.Write(w);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().Text(), c.err);
        EXPECT_EQ(res.error().Is(ErrWriteContainer()), c.writeContainer);
        // The container errors keep the writer's failure as text only; the magic keeps it as the cause.
        EXPECT_EQ(res.error().Is(full), !c.writeContainer);
        EXPECT_EQ(w.Data(), whole.substr(0, c.room));
    }
    // Room for exactly the 22 bytes is enough, since the writer fails only when something does not
    // fit.
    FailingWriter roomy(whole.size(), full);
    SV_EXPECT_OK(s.Write(roomy));
}

}  // namespace
}  // namespace sv::protocol
