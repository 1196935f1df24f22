#pragma once
// One mail message in the Ostrel stream format: a 4-byte header (magic, version) and containers up to the end of
// the input.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"
#include "log/log.h"
#include "protocol/container.h"

namespace sv::protocol {

// 1 and 2 are valid; both have the same layout, the version is only recorded.
using ProtocolVersion = uint8_t;

inline constexpr std::string_view kStreamMagic = "\xEA\xFF\xE6";

// "wrong stream header": a stream that does not start with the magic and a known version matches it.
const base::Error& ErrWrongStreamHeader();

// Reads the 4 header bytes and checks the magic and the version.
[[nodiscard]] base::Result<std::string> ReadAndCheckStreamHeader(base::Reader& r);
// The version byte of an accepted header.
[[nodiscard]] base::Result<ProtocolVersion> GetProtocolVersion(std::string_view header);

class Stream {
public:
    explicit Stream(log::Logger logger) : logger_(std::move(logger)) {}

    protocol::ProtocolVersion ProtocolVersion = 0;
    std::string PublicKeyFp;
    // The message when it is held in memory (no destination given to FillFrom, or built for Write).
    std::string EmailMessage;
    // The declared length of the last message container read, also when it went to a destination.
    int64_t EmailMessageSize = 0;
    std::map<CType, std::vector<std::string>> MultipleValuesContainers;
    std::map<CType, std::string> SingleValueContainers;

    // Reads one whole stream, adding to what the record holds. Containers in neither set are dropped unread;
    // with `dst` the message goes there as it arrives and is never held. Reader errors stay as causes.
    [[nodiscard]] base::Status FillFrom(base::Reader& r, const ContainersSet& required, const ContainersSet& optional,
                                        base::Writer* dst = nullptr);
    // Writes the record as one stream, the message container last and always.
    [[nodiscard]] base::Status Write(base::Writer& w) const;

    // The value kept for a single code, empty when there is none (valid until the record changes).
    const std::string& GetSingleContainerValue(CType code) const;
    // The values kept for a repeated code, empty when there are none (valid until the record changes).
    const std::vector<std::string>& GetMultipleContainerValue(CType code) const;
    // Stores a value where its code belongs: its own field, appended to the repeated ones, or replacing a single.
    void SetContainerValue(CType code, std::string value);

private:
    log::Logger logger_;
};

// A new empty record whose logger is a child of `logger` with "component" = "Stream".
Stream NewStreamWithLogger(const log::Logger& logger);

}  // namespace sv::protocol
