/*
 * Splits a message pulled from a base::Reader into a header map and a body, taking the input in
 * chunks. peek and readLine look at buf_ from pos_ on and call fill when those bytes run out;
 * ReadHeader builds its fields from these two, and ReadBody hands over what is left in the buffer
 * plus the rest of the input. ReadHeader therefore has to run first, and it stops right behind the
 * blank line, so that Consumed then gives the offset of the body.
 */
#include "controllers/message_parser.h"

#include <cstring>

namespace sv::controllers {

namespace {

constexpr size_t kChunk = 64 * 1024;

bool isTokenByte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also matches the terminating NUL of its string, so without the test for 0 a NUL byte
    // would pass as a token byte.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    for (unsigned char c : name) {
        if (!isTokenByte(c)) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        // A dash makes the next letter upper case: "x-SPAM-flag" becomes "X-Spam-Flag".
        upper = c == '-';
    }
    return out;
}

base::Result<bool> MessageReader::fill() {
    if (eof_) return false;
    // The buffer is dropped only once all of it is taken, so a line cut by a chunk border stays
    // whole while the next chunk is appended.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto n = r_.Read(buf_.data() + old, kChunk);
    if (!n && !n.error().SameAs(base::ErrEOF())) {
        // Takes back the room added for the chunk, so that Consumed and the unread bytes stay
        // right after a failed read.
        buf_.resize(old);
        return base::Fail(n.error());
    }
    const size_t got = n ? *n : 0;
    buf_.resize(old + got);
    // A read of zero bytes ends the input just as ErrEOF() does, and eof_ keeps the reader from
    // being asked again.
    if (got == 0) {
        eof_ = true;
        return false;
    }
    read_ += got;
    if (keepRaw_) raw_.append(buf_, old, got);
    return true;
}

base::Result<int> MessageReader::peek() {
    while (pos_ == buf_.size()) {
        SV_ASSIGN_OR_RETURN(auto more, fill());
        if (!more) return -1;
    }
    // The cast keeps bytes from 0x80 up positive, so none can be mistaken for the -1 of the end.
    return static_cast<unsigned char>(buf_[pos_]);
}

base::Result<std::string> MessageReader::readLine() {
    size_t searched = 0;  // bytes after pos_ already looked at (fill may move the buffer)
    for (;;) {
        size_t nl = buf_.find('\n', pos_ + searched);
        if (nl != std::string::npos) {
            size_t end = nl;
            if (end > pos_ && buf_[end - 1] == '\r') --end;
            std::string line = buf_.substr(pos_, end - pos_);
            pos_ = nl + 1;
            return line;
        }
        searched = buf_.size() - pos_;
        SV_ASSIGN_OR_RETURN(auto more, fill());
        if (!more) {
            // A last line without a line end still counts as a line; ErrEOF() comes only when no
            // byte is left.
            if (pos_ == buf_.size()) return base::Fail(base::ErrEOF());
            std::string line = buf_.substr(pos_);
            pos_ = buf_.size();
            return line;
        }
    }
}

base::Result<HeaderMap> MessageReader::ReadHeader() {
    HeaderMap m;
    SV_ASSIGN_OR_RETURN(auto first, peek());
    if (first == ' ' || first == '\t') {
        SV_ASSIGN_OR_RETURN(auto line, readLine());
        return base::Fail(base::Errorf("malformed MIME header initial line: {}", line));
    }
    for (;;) {
        auto line = readLine();
        if (!line) {
            // A header that ends with the input is complete; an input without any field is not a message.
            if (line.error().SameAs(base::ErrEOF()) && !m.empty()) return m;
            return base::Fail(line.error());
        }
        if (line->empty()) return m;

        std::string kv = std::move(*line);
        bool folded = false;
        for (;;) {
            SV_ASSIGN_OR_RETURN(auto next, peek());
            // Peeking shows whether the next line continues this field without taking it.
            // "Subject: a" followed by a line "<tab>b" becomes "Subject: a b"; a continuation of
            // blanks alone adds nothing and does not end the header.
            if (next != ' ' && next != '\t') break;
            SV_ASSIGN_OR_RETURN(auto cont, readLine());
            std::string_view piece = trim(cont);
            if (!folded) {
                kv = std::string(trim(kv));
                folded = true;
            }
            if (!piece.empty()) {
                kv += ' ';
                kv += piece;
            }
        }

        size_t colon = kv.find(':');
        if (colon == std::string::npos) return base::Fail(base::Errorf("malformed MIME header line: {}", kv));
        std::string key = CanonicalHeaderKey(std::string_view(kv).substr(0, colon));
        // A line that starts with the colon has no name and is skipped without an error.
        if (key.empty()) continue;
        m[key].emplace_back(trim(std::string_view(kv).substr(colon + 1)));
    }
}

base::Result<std::string> MessageReader::ReadBody() {
    std::string body = buf_.substr(pos_);
    // The leftover is already in body, so with the buffer empty each fill leaves exactly one new
    // chunk to append.
    buf_.clear();
    pos_ = 0;
    for (;;) {
        SV_ASSIGN_OR_RETURN(auto more, fill());
        if (!more) break;
        body += buf_;
        buf_.clear();
    }
    return body;
}

}  // namespace sv::controllers
