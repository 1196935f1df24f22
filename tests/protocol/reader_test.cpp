// The end-of-input rules of the byte readers that the stream code stands on.
#include "base/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "protocol/testio.h"
#include "testing/status.h"

namespace sv::base {
namespace {

using protocol::testing::ChunkReader;
using protocol::testing::FailingWriter;

// ReadFull keeps reading until it has what was asked, and its error tells how far it got: ErrEOF
// when the input ends before the first byte, ErrUnexpectedEOF when it ends part way. For "ab" in
// 1-byte chunks with 4 wanted, two bytes arrive before the end. Asking for 0 bytes succeeds even
// on empty input.
TEST(ReadFull, EndsAndErrors) {
    struct Case {
        std::string input;
        size_t chunk;
        size_t want;
        const Error* err;  // nullptr: success
    };
    for (const auto& c : std::vector<Case>{
             {"abcdef", 1, 4, nullptr},
             {"abcd", 3, 4, nullptr},
             {"", 4, 4, &ErrEOF()},
             {"ab", 1, 4, &ErrUnexpectedEOF()},
             {"", 4, 0, nullptr},
         }) {
        ChunkReader in(c.input, c.chunk);
        std::string buf(c.want, '\0');
        auto res = ReadFull(in, buf.data(), c.want);
        if (c.err == nullptr) {
            SV_ASSERT_OK(res);
            EXPECT_EQ(buf, c.input.substr(0, c.want));
        } else {
            ASSERT_FALSE(res.has_value());
            EXPECT_TRUE(res.error().SameAs(*c.err)) << res.error().Text();
        }
    }
    // A failure after two good bytes comes back as itself and is not turned into ErrUnexpectedEOF.
    const Error reset("connection reset");
    ChunkReader failing("ab", 1, reset);
    char buf[4];
    auto res = ReadFull(failing, buf, 4);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().SameAs(reset));
}

TEST(CopyN, ShortSourceIsPlainEOFAndErrorsPassThrough) {
    ChunkReader in("abcdef", 4);
    StringWriter out;
    SV_ASSERT_OK(CopyN(out, in, 5));
    EXPECT_EQ(out.Data(), "abcde");
    // The first copy consumed exactly five bytes, so "f" is left. It is still passed on before the
    // error, which is ErrEOF even though the copy was partial.
    auto shortCopy = CopyN(out, in, 5);
    ASSERT_FALSE(shortCopy.has_value());
    EXPECT_TRUE(shortCopy.error().SameAs(ErrEOF()));
    EXPECT_EQ(out.Data(), "abcdef");

    const Error full("no space left on device");
    ChunkReader again("abcdef", 4);
    FailingWriter w(2, full);
    auto res = CopyN(w, again, 6);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().SameAs(full));
    EXPECT_EQ(w.Data(), "ab");
}

TEST(FdReaderWriter, PipeRoundTripAndErrorTexts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdWriter w(fds[1]);
    auto wr = w.Write("hello", 5);
    EXPECT_FALSE(wr.err.has_value());
    EXPECT_EQ(wr.n, 5u);
    // Without this close, the read after "hello" would block instead of reporting the end as 0
    // bytes.
    close(fds[1]);
    FdReader r(fds[0]);
    char buf[8];
    auto got = ReadFull(r, buf, 5);
    SV_ASSERT_OK(got);
    EXPECT_EQ(std::string(buf, 5), "hello");
    auto end = r.Read(buf, sizeof(buf));
    SV_ASSERT_OK(end);
    EXPECT_EQ(*end, 0u);
    close(fds[0]);

    // The descriptor is already closed, so its number must not be reused before these calls:
    // nothing in between may open a file.
    FdReader closed(fds[0], "/x");
    auto bad = closed.Read(buf, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "read /x: bad file descriptor");
    FdWriter closedW(fds[0]);
    auto badW = closedW.Write("a", 1);
    ASSERT_TRUE(badW.err.has_value());
    EXPECT_EQ(badW.err->Text(), "write: bad file descriptor");
}

}  // namespace
}  // namespace sv::base
