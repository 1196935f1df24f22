#pragma once
// Containers of the Ostrel stream: a one-byte type code, a 32-bit big-endian length and the value.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader.h"

namespace sv::protocol {

// Container type codes. Any byte may appear on the wire; codes outside this list are carried as they are.
enum class CType : uint8_t {
    PublicKeyFingerprint = 0x22,
    MAC = 0x23,
    EncryptedSymmetricKey = 0x25,
    EmailDirection = 0x44,
    EncryptedEmailMessage = 0x45,
    RemoteClientHostname = 0x48,
    RemoteClientIP = 0x49,
    ClassificationReason = 0x52,
    EmailIngestionTime = 0x54,
    RspamdUID = 0x55,
    EmailMessage = 0x65,
    AttachmentInfo = 0x66,
    SMTPHelo = 0x68,
    SMTPAuth = 0x69,
    SenderScriptInfo = 0x70,
    SMTPRecipients = 0x72,
    SMTPMailFrom = 0x73,
    EmailSubject = 0x74,
    SenderObject = 0x75,
    EncryptedRemoteClientHostname = 0x80,
    EncryptedRemoteClientIP = 0x81,
    EncryptedSMTPRecipientTo = 0x82,
    EncryptedSMTPMailFrom = 0x83,
    EncryptedSMTPHelo = 0x88,
    EncryptedSMTPAuth = 0x89,
    EncryptedEmailDirection = 0x90,
    EncryptedContOfCont = 0xF0,
    UnencryptedContOfCont = 0xFF,
};

// The largest value a container can frame.
inline constexpr uint64_t kMaxContainerLength = 0xFFFFFFFFu;

// The code's name and value, "EmailMessage(0x65)"; "UNKNOWN(0x1)" outside the table.
std::string CTypeStr(CType code);

// True for the codes whose every occurrence is kept (AttachmentInfo, SMTPRecipients).
bool IsMultiValued(CType code);

using ContainersSet = std::set<CType>;

template <typename... Codes>
ContainersSet NewContainersSet(Codes... codes) {
    return ContainersSet{static_cast<CType>(codes)...};
}

struct ContainerHeader {
    CType Type{};
    uint32_t Length = 0;
};

// "WriteContainer error": every failure of WriteContainer matches it.
const base::Error& ErrWriteContainer();

// Reads the 5-byte head. ErrEOF() when the input ends before it, ErrUnexpectedEOF() inside it; reader errors as
// they are.
[[nodiscard]] base::Result<ContainerHeader> ReadContainerHeader(base::Reader& r);

// Writes the head (code, length) and, when present, the value in one write. A value longer than
// kMaxContainerLength is refused before anything is written.
[[nodiscard]] base::Status WriteContainer(base::Writer& w, CType code, uint32_t length,
                                          std::optional<std::string_view> value);

// "<CTypeStr(code)>: <text>: <cause>", keeping the cause.
base::Error errForCType(CType code, std::string_view text, const base::Error& cause);

}  // namespace sv::protocol
