// Stream parsing and writing, each next to its floor: the same bytes copied from a reader to a writer.
#include <benchmark/benchmark.h>

#include <string>

#include "base/reader.h"
#include "log/log.h"
#include "protocol/stream.h"

namespace {

using namespace sv;
using protocol::CType;

// Encodes one container: a code byte, the value's length as four bytes with the highest first,
// then the value. "out" has 3 bytes, so it becomes the code, 00 00 00 03 and the text, 8 bytes in
// all. The length is cast to 32 bits, so a value must stay below 4 GiB.
std::string Container(CType code, const std::string& value) {
    const auto n = static_cast<uint32_t>(value.size());
    return std::string{static_cast<char>(code), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           value;
}

// A held message as the spam filter posts it: metadata, recipients, then the message of `size` bytes.
std::string PostedStream(size_t size, int recipients) {
    std::string s = "\xEA\xFF\xE6\x02";
    s += Container(CType::EmailDirection, "out");
    s += Container(CType::RspamdUID, "alice");
    s += Container(CType::SMTPMailFrom, "sender@example.test");
    for (int i = 0; i < recipients; ++i) s += Container(CType::SMTPRecipients, "rcpt" + std::to_string(i) + "@y.test");
    s += Container(CType::ClassificationReason, "BAYES_SPAM,R_DKIM_REJECT");
    s += Container(CType::EmailIngestionTime, "1700000000");
    s += Container(CType::SenderObject,
                   R"({"accounts":[{"name":"alice","sender_info":[{"domain_name":"x.test","mail_from":"a@x.test"}]}],)"
                   R"("forwarded":false,"rcpt_count":1})");
    s += Container(CType::EmailMessage, std::string(size, 'm'));
    return s;
}

class NullWriter final : public base::Writer {
public:
    // Reports all `n` bytes as written with no error, so neither benchmark that uses it pays for
    // storing its output.
    base::WriteResult Write(const char*, size_t n) override { return {n, std::nullopt}; }
};

const protocol::ContainersSet kRequired = protocol::NewContainersSet(CType::EmailMessage, CType::EmailDirection);
const protocol::ContainersSet kOptional = protocol::NewContainersSet(
    CType::RemoteClientHostname, CType::RemoteClientIP, CType::SMTPRecipients, CType::SMTPMailFrom, CType::SMTPAuth,
    CType::SMTPHelo, CType::RspamdUID, CType::EmailSubject, CType::AttachmentInfo, CType::SenderScriptInfo,
    CType::SenderObject, CType::ClassificationReason);

void BM_FillFromToDestination(benchmark::State& state) {
    const std::string input = PostedStream(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    const auto logger = log::Instance();
    for (auto _ : state) {
        // The input is built once, outside the timed loop; the reader is used up by a pass, so
        // each iteration starts with a new one, and with an empty stream.
        base::StringReader in(input);
        NullWriter dst;
        auto s = protocol::NewStreamWithLogger(logger);
        auto res = s.FillFrom(in, kRequired, kOptional, &dst);
        if (!res) state.SkipWithError(res.error().Text().c_str());
        benchmark::DoNotOptimize(s.SingleValueContainers);
    }
    // Throughput counts the whole input, container headers and metadata included, as BM_FloorCopy
    // does, so the two rates can be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
// The last pair turns the load round: a 1 KiB message with 500 recipients. Each recipient
// container takes 16 bytes plus the digits of its number, 9,390 bytes together, so the metadata
// outweighs the message.
BENCHMARK(BM_FillFromToDestination)->Args({1 << 10, 2})->Args({64 << 10, 2})->Args({4 << 20, 2})->Args({1 << 10, 500});

// Floor: the same bytes through CopyN, no parsing.
void BM_FloorCopy(benchmark::State& state) {
    const std::string input = PostedStream(static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        base::StringReader in(input);
        NullWriter dst;
        auto res = base::CopyN(dst, in, input.size());
        benchmark::DoNotOptimize(res);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
// Keep these arguments equal to those of BM_FillFromToDestination, or its results lose their
// floor.
BENCHMARK(BM_FloorCopy)->Args({1 << 10, 2})->Args({64 << 10, 2})->Args({4 << 20, 2})->Args({1 << 10, 500});

// The stream is filled once and written whole in each iteration. The output goes to a new
// in-memory writer every time, so the cost of collecting the bytes is part of the result.
void BM_Write(benchmark::State& state) {
    auto s = protocol::NewStreamWithLogger(log::Instance());
    s.ProtocolVersion = 2;
    s.SetContainerValue(CType::EmailDirection, "out");
    s.SetContainerValue(CType::SMTPMailFrom, "sender@example.test");
    for (int i = 0; i < 2; ++i) s.SetContainerValue(CType::SMTPRecipients, "rcpt" + std::to_string(i) + "@y.test");
    s.EmailMessage.assign(static_cast<size_t>(state.range(0)), 'm');
    size_t bytes = 0;
    for (auto _ : state) {
        base::StringWriter out;
        auto res = s.Write(out);
        if (!res) state.SkipWithError(res.error().Text().c_str());
        // The encoded size is known only after a write; the last one stands for all iterations, as
        // the stream does not change between them.
        bytes = out.Data().size();
        benchmark::DoNotOptimize(out.Data().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Write)->Arg(1 << 10)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
