/*
 * Parses and writes one message record. Reading wraps the source in a buffer, checks the four
 * header bytes, then loops over containers: the head's code decides whether the value is
 * discarded, copied to the caller's writer or read into memory and filed by SetContainerValue.
 * Writing goes the other way, from the record's fields to containers. FillFrom does not clear the
 * record first, so in a reused one the old single values stay until replaced and the repeated
 * values grow.
 */
#include "protocol/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/os_error.h"

namespace sv::protocol {

namespace {

constexpr size_t kHeaderSize = 4;
// Values held in memory grow with what arrives (doubling from 512 bytes, at most 64 KiB a step), so a length field
// alone never allocates much.
constexpr size_t kValueFirstChunk = 512;
constexpr size_t kValueChunk = 64 * 1024;

// An end of input comes in two forms, a successful read of zero bytes or ErrEOF, and both count
// here.
bool isPlainEnd(const base::Result<size_t>& r) { return r.has_value() ? *r == 0 : r.error().SameAs(base::ErrEOF()); }

// Serves the many small reads of heads and values from one buffer; large reads go straight through.
class bufferedReader final : public base::Reader {
public:
    // Holds a reference, so the source must outlive this object. Reading ahead can leave the
    // source past the last byte handed out, which suits a format that runs to the end of the
    // input.
    explicit bufferedReader(base::Reader& src) : src_(src) {}

    // May return less than asked: with 100 bytes buffered and n = 300 it gives 100, and the caller
    // has to loop.
    base::Result<size_t> Read(char* buf, size_t n) override {
        if (n == 0) return size_t{0};
        if (pos_ == end_) {
            // Going straight to the source is right only while the buffer is empty; otherwise the
            // buffered bytes would come out after later ones.
            if (n >= sizeof(buf_)) return src_.Read(buf, n);
            auto res = src_.Read(buf_, sizeof(buf_));
            // On an error or an end pos_ and end_ stay equal, so the next call asks the source
            // again.
            if (!res || *res == 0) return res;
            pos_ = 0;
            end_ = *res;
        }
        size_t k = std::min(n, end_ - pos_);
        std::memcpy(buf, buf_ + pos_, k);
        pos_ += k;
        return k;
    }

private:
    base::Reader& src_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
};

class discardWriter final : public base::Writer {
public:
    // Claims every byte as written, which lets CopyN consume a value without storing it.
    base::WriteResult Write(const char*, size_t n) override { return {n, std::nullopt}; }
};

// Reads exactly n bytes into a new value: ErrEOF() when none arrived, ErrUnexpectedEOF() when some did.
base::Result<std::string> readValue(base::Reader& r, uint32_t n) {
    std::string v;
    size_t got = 0;
    try {
        while (got < n) {
            // The step equals what has arrived so far, held between 512 bytes and 64 KiB and cut
            // to what is left. With full reads, n = 2000 takes 512, 512 and 976.
            size_t want = std::min<size_t>(n - got, std::clamp(got, kValueFirstChunk, kValueChunk));
            // got + want never exceeds n, so when the loop ends the size is exactly n and needs no
            // trimming. For n = 0 nothing is read and the value is empty.
            if (v.size() < got + want) v.resize(got + want);
            auto res = r.Read(v.data() + got, want);
            if (isPlainEnd(res)) return base::Fail(got == 0 ? base::ErrEOF() : base::ErrUnexpectedEOF());
            if (!res) return base::Fail(res.error());
            got += *res;
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an ordinary error result, so it fails this stream instead
        // of throwing through FillFrom.
        return base::Fail(base::Errno(ENOMEM));
    }
    return v;
}

// The getters return references, so a missing code needs an empty object that outlives the call.
const std::string kNoValue;
const std::vector<std::string> kNoValues;

}  // namespace

const base::Error& ErrWrongStreamHeader() {
    static const base::Error e("wrong stream header");
    return e;
}

base::Result<std::string> ReadAndCheckStreamHeader(base::Reader& r) {
    std::string header(kHeaderSize, '\0');
    if (auto res = base::ReadFull(r, header.data(), header.size()); !res) {
        return base::Fail(base::Wrap(res.error(), "failed to read stream magic and version (4 bytes)"));
    }
    if (std::string_view(header).substr(0, kStreamMagic.size()) != kStreamMagic) {
        return base::Fail(ErrWrongStreamHeader());
    }
    // Bytes 0 to 2 are the magic and byte 3 is the version. The unsigned cast keeps a byte such as
    // 0x80 from becoming negative where char is signed.
    const auto version = static_cast<uint8_t>(header[3]);
    if (version != 1 && version != 2) {
        return base::Fail(base::Wrapf(ErrWrongStreamHeader(), "{}: unsupported protocol version: 0x{:x}",
                                      ErrWrongStreamHeader(), static_cast<unsigned>(version)));
    }
    return header;
}

// Checks the length only; the range of the version is the business of ReadAndCheckStreamHeader,
// which FillFrom calls first.
base::Result<ProtocolVersion> GetProtocolVersion(std::string_view header) {
    if (header.size() != kHeaderSize) {
        return base::Fail(base::Errorf("wrong stream magic and version length: {}", header.size()));
    }
    return static_cast<ProtocolVersion>(header[3]);
}

// After a failure the record keeps what was stored before it, and dst may already hold part of the
// message.
base::Status Stream::FillFrom(base::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                              base::Writer* dst) {
    bufferedReader r(src);
    ContainersSet seen;

    auto header = ReadAndCheckStreamHeader(r);
    if (!header) return base::Fail(base::Wrap(header.error(), "failed to check magic"));
    SV_ASSIGN_OR_RETURN(auto version, GetProtocolVersion(*header));
    ProtocolVersion = version;

    const bool debug = logger_.Enabled(log::Level::Debug);
    std::optional<base::Error> stop;
    for (;;) {
        auto head = ReadContainerHeader(r);
        if (!head) {
            stop = head.error();
            break;
        }
        const CType code = head->Type;
        const uint32_t length = head->Length;
        const bool isRequired = required.contains(code);
        // A set counts repeats once and holds required codes only, so comparing sizes at the end
        // is enough: with MAC and EmailMessage required, a stream of two MACs gives 1 out of 2 and
        // fails. Marking before the value is read is harmless, since a broken value returns an
        // error at once.
        if (isRequired) seen.insert(code);

        if (!isRequired && !optional.contains(code)) {
            if (debug) {
                logger_.Debug("discard container data",
                              {log::String("container", CTypeStr(code)), log::Uint("size", length)});
            }
            // The value still has to be consumed, or its bytes would be taken for the next head.
            discardWriter sink;
            if (auto s = base::CopyN(sink, r, length); !s) {
                return base::Fail(base::Wrap(s.error(), "failed to discard bytes"));
            }
            continue;
        }

        // The message too must be in one of the sets to get this far. Repeated messages follow one
        // another into dst, while in memory the last one replaces the others.
        if (code == CType::EmailMessage) {
            EmailMessageSize = length;
            if (dst != nullptr) {
                if (auto s = base::CopyN(*dst, r, length); !s) {
                    return base::Fail(base::Wrap(s.error(), "failed to write email message from stream to dst"));
                }
                continue;
            }
        }

        auto value = readValue(r, length);
        if (!value) return base::Fail(base::Wrap(value.error(), "failed to read container data"));
        if (debug) {
            logger_.Debug("read container data", {log::String("container", CTypeStr(code)), log::Uint("size", length)});
        }
        SetContainerValue(code, std::move(*value));
    }

    if (stop->SameAs(base::ErrEOF())) {
        // The input ended at a container boundary: the stream is complete if every required code came.
        if (seen.size() == required.size()) return base::Ok();
        return base::Fail(base::Errorf("read {} out of {} required containers", seen.size(), required.size()));
    }
    return base::Fail(base::Wrap(*stop, "failed to read container header"));
}

// A record that was never filled has version 0 and is refused before any output. A later failure
// leaves a partial stream in w.
base::Status Stream::Write(base::Writer& w) const {
    if (ProtocolVersion != 1 && ProtocolVersion != 2) {
        return base::Fail(base::Errorf("invalid protocol version {}", static_cast<unsigned>(ProtocolVersion)));
    }
    char header[kHeaderSize] = {kStreamMagic[0], kStreamMagic[1], kStreamMagic[2], static_cast<char>(ProtocolVersion)};
    // A short write that reports no error is a failure as well.
    if (auto res = w.Write(header, sizeof(header)); res.err || res.n < sizeof(header)) {
        const base::Error cause = res.err ? *res.err : base::ErrShortWrite();
        return base::Fail(base::Wrap(cause, "faield to write magic"));
    }

    auto put = [&w](CType code, const std::string& value) -> base::Status {
        if (auto s = WriteContainer(w, code, static_cast<uint32_t>(value.size()), value); !s) {
            return base::Fail(errForCType(code, "failed to write container", s.error()));
        }
        return base::Ok();
    };
    if (!PublicKeyFp.empty()) {
        if (auto s = put(CType::PublicKeyFingerprint, PublicKeyFp); !s) return s;
    }
    // The map gives rising codes, so MAC (0x23) precedes EmailSubject (0x74). Leaving out empty
    // values loses nothing for GetSingleContainerValue, which answers empty for a missing code
    // too.
    for (const auto& [code, value] : SingleValueContainers) {
        if (value.empty()) continue;
        if (auto s = put(code, value); !s) return s;
    }
    for (const auto& [code, values] : MultipleValuesContainers) {
        for (const auto& value : values) {
            if (value.empty()) continue;
            if (auto s = put(code, value); !s) return s;
        }
    }
    // Written even when empty, as a container of length 0. That is what a record gets whose
    // message went only to a destination.
    return put(CType::EmailMessage, EmailMessage);
}

// The key fingerprint and the message have their own fields, so SetContainerValue never puts them
// where this looks.
const std::string& Stream::GetSingleContainerValue(CType code) const {
    auto it = SingleValueContainers.find(code);
    return it == SingleValueContainers.end() ? kNoValue : it->second;
}

const std::vector<std::string>& Stream::GetMultipleContainerValue(CType code) const {
    auto it = MultipleValuesContainers.find(code);
    return it == MultipleValuesContainers.end() ? kNoValues : it->second;
}

void Stream::SetContainerValue(CType code, std::string value) {
    if (code == CType::PublicKeyFingerprint) {
        PublicKeyFp = std::move(value);
    } else if (code == CType::EmailMessage) {
        EmailMessage = std::move(value);
    } else if (IsMultiValued(code)) {
        MultipleValuesContainers[code].push_back(std::move(value));
    } else {
        SingleValueContainers[code] = std::move(value);
    }
}

Stream NewStreamWithLogger(const log::Logger& logger) {
    return Stream(logger.With({log::String("component", "Stream")}));
}

}  // namespace sv::protocol
