/*
 * Reads and writes the framing of typed containers: one type byte, a four-byte big-endian length,
 * then the value. ReadContainerHeader consumes just the five header bytes and leaves the value in
 * the reader for its caller. WriteContainer emits the same header, followed by the value if it was
 * given one; otherwise the caller has to write the announced number of bytes next. Its failures
 * wrap one shared error, while the type names serve to make error text readable.
 */
#include "protocol/container.h"

#include <fmt/format.h>

#include <array>

namespace sv::protocol {

namespace {

std::string_view nameOf(CType code) {
    switch (code) {
        case CType::PublicKeyFingerprint:
            return "PublicKeyFingerprint";
        case CType::MAC:
            return "MAC";
        case CType::EncryptedSymmetricKey:
            return "EncryptedSymmetricKey";
        case CType::EmailDirection:
            return "EmailDirection";
        case CType::EncryptedEmailMessage:
            return "EncryptedEmailMessage";
        case CType::RemoteClientHostname:
            return "RemoteClientHostname";
        case CType::RemoteClientIP:
            return "RemoteClientIP";
        case CType::ClassificationReason:
            return "ClassificationReason";
        case CType::EmailIngestionTime:
            return "EmailIngestionTime";
        case CType::RspamdUID:
            return "RspamdUID";
        case CType::EmailMessage:
            return "EmailMessage";
        case CType::AttachmentInfo:
            return "AttachmentInfo";
        case CType::SMTPHelo:
            return "SMTPHelo";
        case CType::SMTPAuth:
            return "SMTPAuth";
        case CType::SenderScriptInfo:
            return "SenderScriptInfo";
        case CType::SMTPRecipients:
            return "SMTPRecipients";
        case CType::SMTPMailFrom:
            return "SMTPMailFrom";
        case CType::EmailSubject:
            return "EmailSubject";
        case CType::SenderObject:
            return "SenderObject";
        case CType::EncryptedRemoteClientHostname:
            return "EncryptedRemoteClientHostname";
        case CType::EncryptedRemoteClientIP:
            return "EncryptedRemoteClientIP";
        case CType::EncryptedSMTPRecipientTo:
            return "EncryptedSMTPRecipientTo";
        case CType::EncryptedSMTPMailFrom:
            return "EncryptedSMTPMailFrom";
        case CType::EncryptedSMTPHelo:
            return "EncryptedSMTPHelo";
        case CType::EncryptedSMTPAuth:
            return "EncryptedSMTPAuth";
        case CType::EncryptedEmailDirection:
            return "EncryptedEmailDirection";
        case CType::EncryptedContOfCont:
            return "EncryptedContOfCont";
        case CType::UnencryptedContOfCont:
            return "UnencryptedContOfCont";
    }
    // Reached by codes outside the list, which can occur because ReadContainerHeader casts
    // whatever byte it gets. CTypeStr adds the hex value, so such a code can still be told apart.
    return "UNKNOWN";
}

}  // namespace

std::string CTypeStr(CType code) { return fmt::format("{}(0x{:x})", nameOf(code), static_cast<unsigned>(code)); }

bool IsMultiValued(CType code) { return code == CType::AttachmentInfo || code == CType::SMTPRecipients; }

const base::Error& ErrWriteContainer() {
    // A function-local static is built on first use, so code that runs during static
    // initialisation can use it too.
    static const base::Error e("WriteContainer error");
    return e;
}

base::Result<ContainerHeader> ReadContainerHeader(base::Reader& r) {
    std::array<char, 5> head;
    // Input that ends before five bytes returns the read error, and no header is built.
    SV_TRY(base::ReadFull(r, head.data(), head.size()));
    // Goes through uint8_t because char may be signed: 0x80 would otherwise widen to 0xFFFFFF80
    // and overwrite the higher length bytes.
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
    return ContainerHeader{static_cast<CType>(head[0]), b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4)};
}

// `length` is written as given and not compared with the value, so a caller that passes both must
// make them agree, or a reader will look for the next header in the wrong place.
base::Status WriteContainer(base::Writer& w, CType code, uint32_t length, std::optional<std::string_view> value) {
    // A longer value would be framed with a cut length and corrupt everything after it.
    if (value && value->size() > kMaxContainerLength) {
        return base::Fail(base::Wrap(ErrWriteContainer(), "value of {} bytes exceeds the container limit of {}",
                                     value->size(), kMaxContainerLength));
    }
    const char type = static_cast<char>(code);
    // Most significant byte first, the order that ReadContainerHeader expects: 300 becomes 00 00
    // 01 2C, read back as 1 << 8 | 44.
    const std::array<char, 4> len = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                     static_cast<char>(length >> 8), static_cast<char>(length)};
    // The header goes out in two writes. A failure after the first leaves part of a container in
    // the writer, so nothing more can be framed correctly behind it.
    for (auto [data, n] : {std::pair<const char*, size_t>{&type, 1}, {len.data(), len.size()}}) {
        auto res = w.Write(data, n);
        if (res.err || res.n < n) {
            // A short count without an error still fails, with ErrShortWrite standing in as the
            // cause.
            const base::Error& cause = res.err ? *res.err : base::ErrShortWrite();
            return base::Fail(base::Wrap(ErrWriteContainer(), "{}", cause));
        }
    }
    if (value) {
        auto res = w.Write(value->data(), value->size());
        if (res.n < value->size()) {
            const base::Error& cause = res.err ? *res.err : base::ErrShortWrite();
            return base::Fail(base::Wrapf(ErrWriteContainer(), "wirtten {} bytes but expect - {}; error - {}; {}",
                                          res.n, value->size(), cause, ErrWriteContainer()));
        }
    }
    return base::Ok();
}

base::Error errForCType(CType code, std::string_view text, const base::Error& cause) {
    return base::Wrap(cause, "{}: {}", CTypeStr(code), text);
}

}  // namespace sv::protocol
