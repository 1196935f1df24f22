// Held messages opened for reading: the answer of a read is written from the file as it goes out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "controllers/default_email_controller.h"
#include "controllers/message_parser.h"
#include "helpers/paths.h"

namespace sv::controllers {

namespace {

// Bytes [pos, end) of a text shared by the readers of one message.
class SharedStringReader final : public base::Reader {
public:
    explicit SharedStringReader(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
        // Clamped to what is left, so a read at the end copies nothing and returns 0, which marks
        // the end of input.
        const size_t k = std::min(n, s_->size() - pos_);
        std::memcpy(buf, s_->data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    // Shared ownership keeps the text alive for a reader that outlasts the MessageStream it came
    // from.
    std::shared_ptr<const std::string> s_;
    size_t pos_ = 0;
};

// Bytes [from, end) of a file whose descriptor the readers of one message share; pread keeps them apart.
class FileRangeReader final : public base::Reader {
public:
    FileRangeReader(std::shared_ptr<const base::UniqueFd> fd, std::string path, uint64_t from, uint64_t end)
        : fd_(std::move(fd)), path_(std::move(path)), pos_(from), end_(end) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ >= end_ || n == 0) return size_t{0};
        // Never reads past end_, so bytes appended to the file after its size was taken do not
        // lengthen the answer.
        n = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
        for (;;) {
            ssize_t k = ::pread(fd_->get(), buf, n, static_cast<off_t>(pos_));
            // A signal interrupted the call before it read anything; the same range is asked for
            // again.
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return base::Fail(base::PathError("read", path_, errno));
            // The file ended before end_, so it was cut after its size was taken. An error is
            // returned because a plain end of input would pass off a short answer as a complete
            // one.
            if (k == 0) return base::Fail(base::Errorf("read {}: file shrank while being read", path_));
            pos_ += static_cast<uint64_t>(k);
            return static_cast<size_t>(k);
        }
    }

private:
    std::shared_ptr<const base::UniqueFd> fd_;
    std::string path_;
    uint64_t pos_;
    uint64_t end_;
};

}  // namespace

// Built on GetMessage: body and raw text move into shared strings, and each call of OpenBody or
// OpenRaw gives a new reader that starts at the first byte. Without withRaw the size follows
// whatever RawContent holds.
base::Result<MessageStream> EmailController::OpenMessage(std::string_view id, bool withRaw) {
    SV_ASSIGN_OR_RETURN(auto content, GetMessage(id, withRaw));
    auto body = std::make_shared<const std::string>(std::move(content.Body));
    auto raw = std::make_shared<const std::string>(std::move(content.RawContent));
    MessageStream out;
    out.Headers = std::move(content.Headers);
    out.BodySize = body->size();
    out.RawSize = raw->size();
    out.OpenBody = [body] { return std::make_unique<SharedStringReader>(body); };
    out.OpenRaw = [raw] { return std::make_unique<SharedStringReader>(raw); };
    return out;
}

base::Result<MessageStream> DefaultEmailController::OpenMessage(std::string_view id, bool withRaw) {
    SV_ASSIGN_OR_RETURN(auto path, helpers::BuildFilePath(rootDir_, id));
    auto fd = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!*fd) {
        auto cause = base::PathError("open", path, errno);
        return base::Fail(base::Wrap(cause, "failed to open file {}", path));
    }
    struct stat st {};
    // The size is asked of the open descriptor, not of the path, so it belongs to the very file
    // that is read below.
    if (::fstat(fd->get(), &st) != 0) {
        auto cause = base::PathError("stat", path, errno);
        return base::Fail(base::Wrap(cause, "failed to open file {}", path));
    }
    const auto size = static_cast<uint64_t>(st.st_size);

    base::FdReader r(fd->get(), path);
    // Only the header is parsed here. The later readers pass their own offsets to pread, so it
    // does not matter where this pass leaves the descriptor.
    MessageReader msg(r);
    auto headers = msg.ReadHeader();
    if (!headers) {
        return base::Fail(base::Wrap(headers.error(), "failed to interpret email body"));
    }
    // In a file of 1000 bytes whose header and blank line take 300, the body starts at 300 and
    // BodySize is 700. If the file grew after fstat, Consumed could exceed size, and the unsigned
    // subtraction below would wrap without the min.
    const uint64_t bodyAt = std::min(msg.Consumed(), size);

    MessageStream out;
    out.Headers = std::move(*headers);
    out.BodySize = size - bodyAt;
    out.RawSize = withRaw ? size : 0;
    std::shared_ptr<const base::UniqueFd> shared = fd;
    // The closure and each reader it makes hold a share of the descriptor, which stays open until
    // the last of them is gone, even if the path is removed meanwhile.
    out.OpenBody = [shared, p = path, bodyAt, size] {
        return std::make_unique<FileRangeReader>(shared, p, bodyAt, size);
    };
    // Without withRaw the end is 0, so the reader is empty from its first read.
    out.OpenRaw = [shared, p = path, end = out.RawSize] {
        return std::make_unique<FileRangeReader>(shared, p, 0, end);
    };
    return out;
}

}  // namespace sv::controllers
