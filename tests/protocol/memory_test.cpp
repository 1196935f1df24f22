// A stream's size must not turn into memory: the message is copied through, and a length field alone allocates
// nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "protocol/stream.h"
#include "protocol/testio.h"
#include "testing/status.h"

namespace sv::protocol {
namespace {

using testing::Head;
using testing::Header;

// Peak resident set in KiB. The peak is reset first when the kernel allows it, so earlier tests do not hide growth.
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A prefix, then `fill` bytes made up on the fly, then the end.
class GeneratedReader final : public base::Reader {
public:
    GeneratedReader(std::string prefix, uint64_t fill) : prefix_(std::move(prefix)), fill_(fill) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ < prefix_.size()) {
            size_t k = std::min(n, prefix_.size() - pos_);
            std::memcpy(buf, prefix_.data() + pos_, k);
            pos_ += k;
            return k;
        }
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, fill_));
        std::memset(buf, 'x', k);
        fill_ -= k;
        return k;
    }

private:
    std::string prefix_;
    size_t pos_ = 0;
    uint64_t fill_;
};

constexpr long kSlackKiB = 64 * 1024;

TEST(Memory, MessageGoesToTheDestinationWithoutBeingHeld) {
    const uint64_t size = 256ull << 20;
    GeneratedReader in(Header(2) + Head(0x44, 3) + "out" + Head(0x65, static_cast<uint32_t>(size)), size);
    testing::CountingWriter dst;
    auto s = NewStreamWithLogger(log::Instance());
    ResetPeak();
    const long before = PeakKiB();
    auto res = s.FillFrom(in, NewContainersSet(CType::EmailMessage, CType::EmailDirection), {}, &dst);
    const long grown = PeakKiB() - before;
    SV_ASSERT_OK(res);
    EXPECT_EQ(dst.Count(), size);
    EXPECT_EQ(s.EmailMessageSize, static_cast<int64_t>(size));
    EXPECT_TRUE(s.EmailMessage.empty());
    EXPECT_LT(grown, kSlackKiB);
}

TEST(Memory, DroppedContainerIsReadThrough) {
    const uint64_t size = 128ull << 20;
    GeneratedReader in(Header(2) + Head(0x54, static_cast<uint32_t>(size)), size);
    auto s = NewStreamWithLogger(log::Instance());
    ResetPeak();
    const long before = PeakKiB();
    SV_ASSERT_OK(s.FillFrom(in, {}, {}));
    EXPECT_LT(PeakKiB() - before, kSlackKiB);
    EXPECT_TRUE(s.SingleValueContainers.empty());
}

TEST(Memory, HugeDeclaredLengthAllocatesOnlyWhatArrives) {
    base::StringReader in(Header(2) + Head(0x74, 0xFFFFFFFF) + "0123456789");
    auto s = NewStreamWithLogger(log::Instance());
    ResetPeak();
    const long before = PeakKiB();
    auto res = s.FillFrom(in, {}, NewContainersSet(CType::EmailSubject));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), "failed to read container data: unexpected EOF");
    EXPECT_LT(PeakKiB() - before, kSlackKiB);
}

// A large wanted value is read whole, however it is cut.
TEST(Memory, LargeValueReadInPieces) {
    std::string value(300 * 1024 + 7, 'v');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
    testing::ChunkReader in(Header(2) + testing::C(CType::AttachmentInfo, value), 10000);
    auto s = NewStreamWithLogger(log::Instance());
    SV_ASSERT_OK(s.FillFrom(in, {}, NewContainersSet(CType::AttachmentInfo)));
    EXPECT_EQ(s.GetMultipleContainerValue(CType::AttachmentInfo), std::vector<std::string>{value});
}

}  // namespace
}  // namespace sv::protocol
