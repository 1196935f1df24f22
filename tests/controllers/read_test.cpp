// Reading stored messages back: the header parser and GetMessage over real files.
#include <cstring>
#include <fstream>

#include "controllers/message_parser.h"
#include "controllers_testing.h"
#include "helpers/paths.h"
#include "testing/status.h"

namespace sv::controllers::testing {
namespace {

// Hands out its text a few bytes at a time, so that lines cross the parser's reads.
class TrickleReader final : public base::Reader {
public:
    // The step caps each read: 1 hands out single bytes, while a step larger than the text gives
    // it all at once if the buffer allows. It must not be 0, which would look like the end of the
    // text.
    TrickleReader(std::string text, size_t step) : text_(std::move(text)), step_(step) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
        // At the end nothing is left, so k is 0, which is how a Reader reports the end. Since k
        // never exceeds the rest, pos_ cannot pass the size and the subtraction cannot wrap.
        size_t k = std::min({n, step_, text_.size() - pos_});
        std::memcpy(buf, text_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string text_;
    size_t step_;
    size_t pos_ = 0;
};

// One input with what the parser must make of it. When error is set, ReadHeader has to fail with
// exactly that text, and headers and body are not looked at.
struct ParseCase {
    std::string name;
    std::string input;
    HeaderMap headers;
    std::string body;
    std::string error;  // empty: success
};

std::vector<ParseCase> parseCases() {
    // Folded lines are joined before the colon is looked for, so "abc" followed by " def" is
    // reported as "abc def". A leading blank is an error only on the first line, which has no line
    // to continue. Empty input is EOF, while a lone line break is an empty header with a body
    // after it.
    return {
        {"lf", "Subject: hi\nFrom: a@x.test\n\nbody\n", {{"Subject", {"hi"}}, {"From", {"a@x.test"}}}, "body\n", ""},
        {"crlf",
         "Subject: hi\r\nTo: b@y.test\r\n\r\nbody\r\nline\r\n",
         {{"Subject", {"hi"}}, {"To", {"b@y.test"}}},
         "body\r\nline\r\n",
         ""},
        {"canonical names",
         "content-TYPE: text/plain\nx-mailer-id: 7\nMIME-version: 1.0\n\n",
         {{"Content-Type", {"text/plain"}}, {"X-Mailer-Id", {"7"}}, {"Mime-Version", {"1.0"}}},
         "",
         ""},
        {"names with a blank or a non-token byte stay",
         "X Bad: 1\nSubject : 2\nx@y: 3\n\n",
         {{"X Bad", {"1"}}, {"Subject ", {"2"}}, {"x@y", {"3"}}},
         "",
         ""},
        {"values trimmed", "Subject: \t  hi there \t\n\n", {{"Subject", {"hi there"}}}, "", ""},
        {"folded lines joined with one blank",
         "Subject: one\n   two\n\tthree  \nTo: x\n\nb",
         {{"Subject", {"one two three"}}, {"To", {"x"}}},
         "b",
         ""},
        {"repeated fields appended",
         "Received: a\nreceived: b\nRECEIVED: c\n\n",
         {{"Received", {"a", "b", "c"}}},
         "",
         ""},
        {"empty value", "X-Empty:\n\nbody", {{"X-Empty", {""}}}, "body", ""},
        {"colon in value",
         "Date: Mon, 02 Jan 2006 15:04:05 -0700\n\n",
         {{"Date", {"Mon, 02 Jan 2006 15:04:05 -0700"}}},
         "",
         ""},
        {"only headers, no blank line", "Subject: hi\nTo: x", {{"Subject", {"hi"}}, {"To", {"x"}}}, "", ""},
        {"only headers with the blank line", "Subject: hi\n\n", {{"Subject", {"hi"}}}, "", ""},
        {"blank first line: no header", "\nbody only\n", {}, "body only\n", ""},
        {"empty key skipped", ": nothing\nSubject: s\n\n", {{"Subject", {"s"}}}, "", ""},
        {"body kept raw after the first blank line", "A: 1\n\n\nB: 2\n\n", {{"A", {"1"}}}, "\nB: 2\n\n", ""},
        {"empty file", "", {}, "", "EOF"},
        {"first line starts with a blank",
         "  Subject: hi\n\nbody",
         {},
         "",
         "malformed MIME header initial line:   Subject: hi"},
        {"first line starts with a tab", "\tx\n", {}, "", "malformed MIME header initial line: \tx"},
        {"line without colon", "Subject: hi\nnot a header\n\nbody", {}, "", "malformed MIME header line: not a header"},
        {"folded line without colon", "abc\n def\n\n", {}, "", "malformed MIME header line: abc def"},
    };
}

TEST(MessageReaderTest, ParsesHeaderAndBody) {
    for (const auto& c : parseCases()) {
        // Step 1 splits every line break pair, step 3 cuts at shifting places, and 1 << 20, or
        // 1048576 bytes, is larger than each input here. The result must not depend on the step.
        for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
            SCOPED_TRACE(c.name + " step " + std::to_string(step));
            TrickleReader r(c.input, step);
            MessageReader msg(r, true);
            auto headers = msg.ReadHeader();
            if (!c.error.empty()) {
                ASSERT_FALSE(headers.has_value());
                EXPECT_EQ(headers.error().Text(), c.error);
                if (c.error == "EOF") {
                    // Callers can tell the end of input by the error's identity, so the matching
                    // text alone is not enough.
                    EXPECT_TRUE(headers.error().SameAs(base::ErrEOF()));
                }
                continue;
            }
            SV_ASSERT_OK(headers);
            EXPECT_EQ(*headers, c.headers);
            // The body begins where ReadHeader stopped, so the header has to be read first.
            auto body = msg.ReadBody();
            SV_ASSERT_OK(body);
            EXPECT_EQ(*body, c.body);
            // Raw must match byte for byte, with line breaks, folds and repeated fields as they
            // came, although the parsed headers are normalised.
            EXPECT_EQ(msg.Raw(), c.input);
        }
    }
}

TEST(MessageReaderTest, ReaderErrorsPassThrough) {
    class Broken final : public base::Reader {
    public:
        // Fails on the very first call, before the parser has a single byte.
        base::Result<size_t> Read(char*, size_t) override { return base::Fail(base::ErrCanceled()); }
    } r;
    MessageReader msg(r);
    auto h = msg.ReadHeader();
    ASSERT_FALSE(h.has_value());
    // The reader's error arrives as itself, neither wrapped nor turned into a malformed header.
    EXPECT_TRUE(h.error().SameAs(base::ErrCanceled()));
}

TEST(CanonicalHeaderKeyTest, Forms) {
    // The first letter and each letter after a hyphen become upper case, the others lower. A digit
    // takes the first place without passing it on, so 1st stays 1st. Underscore and dot start no
    // new word. A name with a blank or a byte outside ASCII comes back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"subject", "Subject"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x-1st-id", "X-1st-Id"},
        {"-x", "-X"},
        {"a--b", "A--B"},
        {"", ""},
        {"with space", "with space"},
        {"ümlaut", "ümlaut"},
        {"x_y.z", "X_y.z"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

class GetMessageTest : public ControllerTest {};

TEST_F(GetMessageTest, ReadsAStoredMessage) {
    const std::string content = "Subject: hi\r\nX-Spam: yes\r\n\r\nline one\r\nline two\r\n";
    // Direction, account and message are enough for a stream to be stored; sender and recipients
    // are left out here.
    SV_ASSERT_OK(SaveStream(StreamOf(2, {{0x44, "out"}, {0x55, "alice"}, {0x65, content}})));
    const std::string id = OnlyID();

    auto plain = ctrl_->GetMessage(id, false);
    SV_ASSERT_OK(plain);
    EXPECT_EQ(plain->Headers, (HeaderMap{{"Subject", {"hi"}}, {"X-Spam", {"yes"}}}));
    EXPECT_EQ(plain->Body, "line one\r\nline two\r\n");
    // Without the flag the raw copy stays empty, so a caller who needs it has to ask.
    EXPECT_TRUE(plain->RawContent.empty());

    auto raw = ctrl_->GetMessage(id, true);
    SV_ASSERT_OK(raw);
    EXPECT_EQ(raw->RawContent, content);
    EXPECT_EQ(raw->Body, plain->Body);

    // GetRawMessage returns the file as stored, without splitting header from body.
    auto whole = ctrl_->GetRawMessage(id);
    SV_ASSERT_OK(whole);
    EXPECT_EQ(*whole, content);
}

TEST_F(GetMessageTest, ALargeMessageComesBackWhole) {
    std::string body;
    // Gives 208890 bytes: 6 fixed bytes for each of the 20000 lines and 88890 digits. Because the
    // lines are numbered, a lost, doubled or swapped block would show.
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
    const std::string content = "Subject: big\n\n" + body;
    SV_ASSERT_OK(SaveStream(StreamOf(2, {{0x44, "in"}, {0x55, "alice"}, {0x65, content}})));
    auto got = ctrl_->GetMessage(OnlyID(), true);
    SV_ASSERT_OK(got);
    EXPECT_EQ(got->Body, body);
    EXPECT_EQ(got->RawContent, content);
}

TEST_F(GetMessageTest, Errors) {
    const std::string id = "01234567-89ab-4def-8123-456789abcdef";
    // The first two pairs of the identifier name the directories, so this file lies under 01/23
    // with its full identifier as the name.
    const std::string path = Root() + "/01/23/" + id;

    auto shortID = ctrl_->GetMessage(id.substr(0, 35), false);
    ASSERT_FALSE(shortID.has_value());
    // Takes the expected text from BuildFilePath itself, which shows that GetMessage passes that
    // error on without a prefix.
    auto pathErr = helpers::BuildFilePath(Root(), id.substr(0, 35));
    ASSERT_FALSE(pathErr.has_value());
    EXPECT_EQ(shortID.error().Text(), pathErr.error().Text());
    // An index row that climbs out of the tree reads nothing there.
    for (const std::string& bad :
         {std::string("../../../../../../../../../etc/passwd"), id + "/../../../../../etc/passwd"}) {
        // Neither text is 36 characters long, and the error speaks of that size rather than of a
        // file.
        auto out = ctrl_->GetMessage(bad, true);
        ASSERT_FALSE(out.has_value()) << bad;
        EXPECT_EQ(out.error().Text(), "wrong hash '" + bad + "', should be size of 36");
        auto stream = ctrl_->OpenMessage(bad, true);
        ASSERT_FALSE(stream.has_value()) << bad;
        EXPECT_EQ(stream.error().Text(), "wrong hash '" + bad + "', should be size of 36");
    }

    auto missing = ctrl_->GetMessage(id, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "failed to open file " + path + ": open " + path + ": no such file or directory");
    // The added prefix must not hide the cause: callers still recognise a missing file through the
    // wrapped error.
    EXPECT_TRUE(base::IsNotExist(missing.error()));

    std::filesystem::create_directories(Root() + "/01/23");
    // The temporary stream is closed at the end of the statement, so the empty file is on disk
    // before it is read.
    std::ofstream(path) << "";
    auto empty = ctrl_->GetMessage(id, true);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().Text(), "failed to interpret email body: EOF");

    std::ofstream(path) << "Subject: x\nbroken\n\n";
    auto broken = ctrl_->GetMessage(id, false);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().Text(), "failed to interpret email body: malformed MIME header line: broken");

    std::filesystem::remove(path);
    // A directory at the message's path can be opened for reading but not read, so the error comes
    // from the read and carries the parser's prefix.
    std::filesystem::create_directories(path);
    auto dir = ctrl_->GetMessage(id, false);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Text(), "failed to interpret email body: read " + path + ": is a directory");

    auto rawDir = ctrl_->GetRawMessage(id);
    ASSERT_FALSE(rawDir.has_value());
    // The same failure has another prefix here, because GetRawMessage does not parse.
    EXPECT_EQ(rawDir.error().Text(), "failed to read file " + path + ": read " + path + ": is a directory");
}

// OpenMessage reads again, from the file, exactly what GetMessage holds: for every form of header end, a header
// that ends with the file, and a body larger than the parser's first read. Its errors are GetMessage's.
TEST_F(GetMessageTest, OpenMessageReadsWhatGetMessageHolds) {
    std::string big;
    // Makes 348890 bytes: 7 fixed bytes for each of the 30000 lines and 138890 digits.
    for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\r\n";
    const std::vector<std::string> contents = {
        "Subject: hi\r\nX-Spam: yes\r\n\r\nline one\r\n",
        "Subject: lf\n\nbody\n",
        "Subject: only a header\r\n",
        "Subject: no line end",
        "Subject: empty body\r\n\r\n",
        "Subject: big\r\n\r\n" + big,
        "Subject: folded\r\n more\r\n\r\n\r\nleading blank line\r\n",
    };
    // Reads until a read gives 0 bytes. An error marks the test and returns what was read so far,
    // so the loop ends either way.
    auto readAll = [](base::Reader& r) {
        std::string out;
        char buf[1000];
        for (;;) {
            auto n = r.Read(buf, sizeof buf);
            SV_EXPECT_OK(n);
            if (!n || *n == 0) return out;
            out.append(buf, *n);
        }
    };
    const std::string id = "01234567-89ab-4def-8123-456789abcdef";
    const std::string path = Root() + "/01/23/" + id;
    std::filesystem::create_directories(Root() + "/01/23");
    for (const auto& content : contents) {
        // Each round truncates the same file, so nothing of a longer earlier message is left
        // behind.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        auto held = ctrl_->GetMessage(id, true);
        SV_ASSERT_OK(held) << content;
        for (const bool withRaw : {false, true}) {
            auto opened = ctrl_->OpenMessage(id, withRaw);
            SV_ASSERT_OK(opened);
            EXPECT_EQ(opened->Headers, held->Headers) << content;
            // The size is known before the body is read, and must equal what OpenBody then
            // delivers.
            EXPECT_EQ(opened->BodySize, held->Body.size()) << content;
            EXPECT_EQ(readAll(*opened->OpenBody()), held->Body) << content;
            // Without withRaw the size is 0 and OpenRaw still gives a reader, one that ends at
            // once.
            EXPECT_EQ(opened->RawSize, withRaw ? content.size() : 0u);
            EXPECT_EQ(readAll(*opened->OpenRaw()), withRaw ? content : "");
            // The readers are independent: the body again after the whole.
            EXPECT_EQ(readAll(*opened->OpenBody()), held->Body);
        }
    }

    // An empty file, a malformed header and no file at all. The word missing is a marker for the
    // loop, not content to write.
    for (const std::string bad : {"", "Subject: x\nbroken\n\n", "missing"}) {
        if (bad == "missing") {
            std::filesystem::remove(path);
        } else {
            std::ofstream(path) << bad;
        }
        // GetMessage runs on the same state first and its error is the measure, so the two methods
        // cannot drift apart in their texts.
        auto want = ctrl_->GetMessage(id, true);
        auto got = ctrl_->OpenMessage(id, true);
        ASSERT_FALSE(want.has_value());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Text(), want.error().Text());
    }
}

}  // namespace
}  // namespace sv::controllers::testing
