/*
 * Pins the byte layout of the protocol: a four-byte stream header, then containers with a one-byte
 * code, a four-byte big-endian length and a value. The readers work on strings in memory, and
 * calls on one reader carry on where the last one stopped, so their order matters. Errors are
 * compared with SameAs where they come back bare and with Is where text was put around them.
 */
#include "protocol/container.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "protocol/stream.h"
#include "protocol/testio.h"
#include "testing/status.h"

namespace sv::protocol {
namespace {

using namespace std::string_literals;

TEST(CTypeStr, NamesAndUnknownCodes) {
    EXPECT_EQ(CTypeStr(CType::EmailMessage), "EmailMessage(0x65)");
    EXPECT_EQ(CTypeStr(CType::UnencryptedContOfCont), "UnencryptedContOfCont(0xff)");
    EXPECT_EQ(CTypeStr(CType::PublicKeyFingerprint), "PublicKeyFingerprint(0x22)");
    EXPECT_EQ(CTypeStr(CType::EncryptedContOfCont), "EncryptedContOfCont(0xf0)");
    EXPECT_EQ(CTypeStr(CType::SMTPRecipients), "SMTPRecipients(0x72)");
    EXPECT_EQ(CTypeStr(static_cast<CType>(0x00)), "UNKNOWN(0x0)");
    EXPECT_EQ(CTypeStr(static_cast<CType>(0x01)), "UNKNOWN(0x1)");
    EXPECT_EQ(CTypeStr(static_cast<CType>(0xfe)), "UNKNOWN(0xfe)");
    // Sweeping the whole byte range makes the count fail when a name is added or lost, so 28 has
    // to change together with the names.
    int named = 0;
    for (int code = 0; code < 256; ++code) {
        if (!CTypeStr(static_cast<CType>(code)).starts_with("UNKNOWN(")) ++named;
    }
    EXPECT_EQ(named, 28);
}

TEST(CType, OnlyTwoCodesRepeat) {
    for (int code = 0; code < 256; ++code) {
        auto c = static_cast<CType>(code);
        EXPECT_EQ(IsMultiValued(c), c == CType::AttachmentInfo || c == CType::SMTPRecipients) << code;
    }
}

TEST(ReadContainerHeader, LengthIsBigEndianAndEndsAreDistinguished) {
    // Two complete heads of five bytes, then two bytes of a third. The third read uses up that
    // rest and reports an unexpected end; the fourth finds nothing and reports a plain one.
    base::StringReader in("\x74\x01\x02\x03\x04"s + "\xff\xff\xff\xff\xff"s + "\x65\0"s);
    auto a = ReadContainerHeader(in);
    SV_ASSERT_OK(a);
    EXPECT_EQ(a->Type, CType::EmailSubject);
    EXPECT_EQ(a->Length, 0x01020304u);
    auto b = ReadContainerHeader(in);
    SV_ASSERT_OK(b);
    EXPECT_EQ(b->Type, CType::UnencryptedContOfCont);
    EXPECT_EQ(b->Length, 0xffffffffu);
    auto cut = ReadContainerHeader(in);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().SameAs(base::ErrUnexpectedEOF()));
    auto end = ReadContainerHeader(in);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().SameAs(base::ErrEOF()));
}

TEST(StreamHeader, ReadAndVersion) {
    base::StringReader v1("\xEA\xFF\xE6\x01rest"s);
    auto h = ReadAndCheckStreamHeader(v1);
    SV_ASSERT_OK(h);
    EXPECT_EQ(*h, "\xEA\xFF\xE6\x01"s);
    EXPECT_EQ(GetProtocolVersion(*h).value(), 1);
    // The header read must not take more than its four bytes, since the containers follow
    // directly.
    EXPECT_EQ(v1.Remaining(), 4u);

    base::StringReader bad("\xEA\xFF\xE6\x03"s);
    auto b = ReadAndCheckStreamHeader(bad);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().Text(), "wrong stream header: unsupported protocol version: 0x3");
    EXPECT_TRUE(b.error().Is(ErrWrongStreamHeader()));

    base::StringReader magic("\xEA\xFE\xE6\x02"s);
    auto m = ReadAndCheckStreamHeader(magic);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().SameAs(ErrWrongStreamHeader()));

    for (std::string header : {"\xEA\xFF\xE6"s, "\xEA\xFF\xE6\x02\x00"s, ""s}) {
        auto v = GetProtocolVersion(header);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().Text(), "wrong stream magic and version length: " + std::to_string(header.size()));
    }
}

TEST(WriteContainer, HeadAndValue) {
    base::StringWriter w;
    SV_ASSERT_OK(WriteContainer(w, CType::EmailSubject, 3, "abc"));
    SV_ASSERT_OK(WriteContainer(w, CType::SMTPHelo, 0x01020304, std::nullopt));
    // The value is a literal of its own because a, b and c are hex digits and would be drawn into
    // the \x03 escape. Without a value just the five-byte head goes out.
    EXPECT_EQ(w.Data(), "\x74\0\0\0\x03"s + "abc" + "\x68\x01\x02\x03\x04"s);
}

// 4 GiB + 1 cannot be framed: refused before anything goes out, not cut to a wrong length.
TEST(WriteContainer, RefusesValuesBeyondTheLengthField) {
    // Cast to 32 bits this size becomes 1, so the check has to look at the value itself and not at
    // the length argument.
    const size_t size = (size_t{1} << 32) + 1;
    // Reserves address space without committing 4 GiB of memory; the pages cost nothing as long as
    // the value is refused unread.
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    testing::CountingWriter w;
    auto res = WriteContainer(w, CType::EmailMessage, static_cast<uint32_t>(size),
                              std::string_view(static_cast<const char*>(p), size));
    // Unmapped before the assertions, because a failing ASSERT returns from the test at once.
    munmap(p, size);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(ErrWriteContainer()));
    EXPECT_EQ(res.error().Text(),
              "value of 4294967297 bytes exceeds the container limit of 4294967295: WriteContainer error");
    EXPECT_EQ(w.Count(), 0u);
}

}  // namespace
}  // namespace sv::protocol
