// libFuzzer target for the stream reader: the bytes the spam filter posts to /emails, read four ways.
//
// 1. As Save reads them: the store's required and optional codes, the message streamed to a destination.
// 2. The same, fed by a reader that hands out a few bytes per call: the outcome must not change.
// 3. Every code kept, the message in memory; a stream that reads fully must write and read back to the same record.
// 4. As Save reads them, from a reader that fails half-way (a request body that breaks off): the read must fail and
//    keep the reader's error as its cause, which is how the API tells a client that went away.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reader.h"
#include "log/log.h"
#include "protocol/container.h"
#include "protocol/stream.h"

namespace {

using sv::protocol::ContainersSet;
using sv::protocol::CType;
using sv::protocol::NewContainersSet;
using sv::protocol::Stream;

const ContainersSet kStoreRequired = NewContainersSet(CType::EmailMessage, CType::EmailDirection);
const ContainersSet kStoreOptional =
    NewContainersSet(CType::RemoteClientHostname, CType::RemoteClientIP, CType::SMTPRecipients, CType::SMTPMailFrom,
                     CType::SMTPAuth, CType::SMTPHelo, CType::RspamdUID, CType::EmailSubject, CType::AttachmentInfo,
                     CType::SenderScriptInfo, CType::SenderObject, CType::ClassificationReason);

ContainersSet everyCode() {
    ContainersSet all;
    for (int c = 0; c < 256; ++c) all.insert(static_cast<CType>(c));
    return all;
}
const ContainersSet kEveryCode = everyCode();

// Debug lines on, so the reader's logging runs too. The logger takes only regular files, so they go to an unlinked
// temporary file that is emptied after each input.
int logFd = -1;

const sv::log::Logger& fuzzLogger() {
    static const sv::log::Logger logger = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/stream_reader_fuzz_log.XXXXXX";
        logFd = ::mkstemp(path.data());
        if (logFd < 0) {
            std::fprintf(stderr, "cannot make the log file %s: %s\n", path.c_str(), std::strerror(errno));
            std::abort();
        }
        auto l = sv::log::NewLogger("debug", false, {path});
        ::unlink(path.c_str());
        if (!l) {
            std::fprintf(stderr, "cannot build logger: %s\n", l.error().Text().c_str());
            std::abort();
        }
        return *l;
    }();
    return logger;
}

// Hands out the input in reads of 1..7 bytes, the sizes cycling, never more than asked.
class TrickleReader final : public sv::base::Reader {
public:
    explicit TrickleReader(std::string_view data) : data_(data) {}
    sv::base::Result<size_t> Read(char* buf, size_t n) override {
        size_t k = std::min({n, 1 + step_++ % 7, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
    size_t step_ = 0;
};

// Gives the input up to `cut`, then fails with ErrCut().
const sv::base::Error& ErrCut() {
    static const sv::base::Error e("body cut");
    return e;
}
class CutReader final : public sv::base::Reader {
public:
    CutReader(std::string_view data, size_t cut) : data_(data.substr(0, cut)) {}
    sv::base::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ == data_.size()) return sv::base::Fail(ErrCut());
        size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "stream reader invariant broken: %s %s\n", what, detail.c_str());
    std::abort();
}

struct Outcome {
    bool ok = false;
    std::string err;
    std::optional<sv::base::Error> error;
    std::string dst;
    Stream record{fuzzLogger()};
};

Outcome readStore(sv::base::Reader& r) {
    Outcome o;
    o.record = sv::protocol::NewStreamWithLogger(fuzzLogger());
    sv::base::StringWriter dst;
    auto st = o.record.FillFrom(r, kStoreRequired, kStoreOptional, &dst);
    o.ok = st.has_value();
    if (!o.ok) {
        o.err = st.error().Text();
        o.error = st.error();
    }
    o.dst = dst.Take();
    return o;
}

// What Write keeps of a record: empty values are not written.
std::map<CType, std::string> nonEmpty(const std::map<CType, std::string>& m) {
    std::map<CType, std::string> out;
    for (const auto& [k, v] : m)
        if (!v.empty()) out.emplace(k, v);
    return out;
}
std::map<CType, std::vector<std::string>> nonEmpty(const std::map<CType, std::vector<std::string>>& m) {
    std::map<CType, std::vector<std::string>> out;
    for (const auto& [k, vs] : m) {
        std::vector<std::string> kept;
        for (const auto& v : vs)
            if (!v.empty()) kept.push_back(v);
        if (!kept.empty()) out.emplace(k, std::move(kept));
    }
    return out;
}

void checkStore(std::string_view input) {
    sv::base::StringReader whole{std::string(input)};
    Outcome a = readStore(whole);
    TrickleReader trickle(input);
    Outcome b = readStore(trickle);

    if (a.ok != b.ok || a.err != b.err) fail("outcome depends on read sizes:", a.err + " | " + b.err);
    if (a.dst != b.dst) fail("message bytes depend on read sizes");
    if (a.record.SingleValueContainers != b.record.SingleValueContainers ||
        a.record.MultipleValuesContainers != b.record.MultipleValuesContainers ||
        a.record.EmailMessageSize != b.record.EmailMessageSize)
        fail("record depends on read sizes");
    // Only the message goes to the destination, never held; nothing outside the two sets is kept.
    if (!a.record.EmailMessage.empty()) fail("message held in memory with a destination");
    if (static_cast<uint64_t>(a.record.EmailMessageSize) > a.dst.size() && a.ok)
        fail("declared message size beyond what was copied");
    if (a.dst.size() > input.size()) fail("destination holds more than the input");
    for (const auto& [code, v] : a.record.SingleValueContainers) {
        if (!kStoreRequired.contains(code) && !kStoreOptional.contains(code)) fail("unwanted code kept");
    }
    if (a.ok && !a.record.SingleValueContainers.contains(CType::EmailDirection))
        fail("stream accepted without its direction");
}

void checkCut(std::string_view input) {
    CutReader r(input, input.size() / 2);
    Outcome o = readStore(r);
    if (o.ok) fail("a read that broke off succeeded");
    const bool header = input.size() / 2 >= sv::protocol::kStreamMagic.size() + 1;
    auto checked = [&] {
        sv::base::StringReader h{std::string(input.substr(0, 4))};
        return sv::protocol::ReadAndCheckStreamHeader(h).has_value();
    };
    // Only a refused header ends the read before the reader's error shows.
    if ((!header || checked()) && !o.error->Is(ErrCut())) fail("the reader's error was lost:", o.err);
}

void checkRoundTrip(std::string_view input) {
    Stream s = sv::protocol::NewStreamWithLogger(fuzzLogger());
    sv::base::StringReader r{std::string(input)};
    if (!s.FillFrom(r, {}, kEveryCode)) return;

    sv::base::StringWriter out;
    if (auto st = s.Write(out); !st) fail("write of a read record failed:", st.error().Text());
    if (out.Data().size() > input.size() + 5) fail("written stream longer than the input it came from");

    Stream back = sv::protocol::NewStreamWithLogger(fuzzLogger());
    sv::base::StringReader r2{out.Take()};
    if (auto st = back.FillFrom(r2, {}, kEveryCode); !st) fail("written stream does not read:", st.error().Text());
    if (back.ProtocolVersion != s.ProtocolVersion) fail("version changed");
    if (back.PublicKeyFp != s.PublicKeyFp) fail("public key changed");
    if (back.EmailMessage != s.EmailMessage) fail("message changed");
    if (back.SingleValueContainers != nonEmpty(s.SingleValueContainers)) fail("single values changed");
    if (back.MultipleValuesContainers != nonEmpty(s.MultipleValuesContainers)) fail("repeated values changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkStore(input);
    checkCut(input);
    checkRoundTrip(input);
    if (logFd >= 0 && ::ftruncate(logFd, 0) != 0) std::abort();
    return 0;
}
