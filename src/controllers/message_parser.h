#pragma once
// RFC 5322 messages as stored files: the header fields up to the first blank line, then the raw body.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace sv::controllers {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type": the first letter and each letter after "-" upper case, the rest lower case.
// A name holding a blank or any other byte that is not a token byte stays as written.
std::string CanonicalHeaderKey(std::string_view name);

// Reads a message from r: first the header, then the body. With keepRaw every byte read is also kept.
class MessageReader {
public:
    explicit MessageReader(base::Reader& r, bool keepRaw = false) : r_(r), keepRaw_(keepRaw) {}

    // Lines end in CRLF or LF; folded lines are joined with one blank, values trimmed, repeated fields appended.
    // An input that ends before any field gives ErrEOF(); a header that ends with the input is complete.
    // "malformed MIME header initial line: <line>" when the first line starts with a blank,
    // "malformed MIME header line: <line>" for a field without ":". Reader errors pass through.
    [[nodiscard]] base::Result<HeaderMap> ReadHeader();
    // Everything after the header, as it is.
    [[nodiscard]] base::Result<std::string> ReadBody();
    // Every byte read so far (with keepRaw).
    const std::string& Raw() const { return raw_; }
    // The bytes of the input taken so far: after ReadHeader, where the body starts.
    uint64_t Consumed() const { return read_ - (buf_.size() - pos_); }

private:
    // Appends one chunk to the buffer; false at the end of input.
    [[nodiscard]] base::Result<bool> fill();
    // One line without its line end; ErrEOF() when nothing is left.
    [[nodiscard]] base::Result<std::string> readLine();
    // The next byte without taking it; -1 at the end of input.
    [[nodiscard]] base::Result<int> peek();

    base::Reader& r_;
    bool keepRaw_;
    bool eof_ = false;
    std::string buf_;
    size_t pos_ = 0;
    uint64_t read_ = 0;
    std::string raw_;
};

}  // namespace sv::controllers
