#pragma once
// Pull readers and push writers of bytes, with the end-of-input rules every stream consumer relies on.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/os_error.h"

namespace sv::base {

// Read gives at most n bytes: a positive count, 0 at the end of input (n > 0), or an error. A reader may also end
// with ErrEOF() itself; ReadFull and CopyN treat that as a plain end. Other errors pass through to the caller.
class Reader {
public:
    virtual ~Reader() = default;
    [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// How a write went: bytes accepted and, whenever n is short, why.
struct WriteResult {
    size_t n = 0;
    std::optional<Error> err;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all n bytes or fails; a failure may come after part of the data went out.
    [[nodiscard]] virtual WriteResult Write(const char* buf, size_t n) = 0;
};

// "short write": a writer accepted fewer bytes than asked without saying why.
inline const Error& ErrShortWrite() {
    static const Error e("short write");
    return e;
}

namespace detail {
inline bool IsPlainEnd(const Result<size_t>& r) { return r.has_value() ? *r == 0 : r.error().SameAs(ErrEOF()); }

inline Error OsError(std::string_view op, const std::string& name, int errnum) {
    return name.empty() ? SyscallError(op, errnum) : PathError(op, name, errnum);
}
}  // namespace detail

// Reads exactly n bytes: ErrEOF() when the input ends before the first byte, ErrUnexpectedEOF() when it ends
// after some; any other reader error is returned unchanged. Gives n on success.
[[nodiscard]] inline Result<size_t> ReadFull(Reader& r, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        auto res = r.Read(buf + got, n - got);
        if (detail::IsPlainEnd(res)) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
        if (!res) return Fail(res.error());
        got += *res;
    }
    return n;
}

// Copies exactly n bytes from src to dst through a small buffer, never holding the whole span. A source that ends
// early gives ErrEOF() (however much was copied); reader and writer errors pass through.
[[nodiscard]] inline Status CopyN(Writer& dst, Reader& src, uint64_t n) {
    constexpr size_t kChunk = 32 * 1024;
    char buf[kChunk];
    while (n > 0) {
        auto res = src.Read(buf, static_cast<size_t>(std::min<uint64_t>(n, kChunk)));
        if (detail::IsPlainEnd(res)) return Fail(ErrEOF());
        if (!res) return Fail(res.error());
        auto w = dst.Write(buf, *res);
        if (w.err) return Fail(*w.err);
        if (w.n < *res) return Fail(ErrShortWrite());
        n -= *res;
    }
    return Ok();
}

// Reads from a text that it owns.
class StringReader final : public Reader {
public:
    explicit StringReader(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(char* buf, size_t n) override {
        size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }
    size_t Remaining() const { return data_.size() - pos_; }

private:
    std::string data_;
    size_t pos_ = 0;
};

// Appends to a text that it owns.
class StringWriter final : public Writer {
public:
    WriteResult Write(const char* buf, size_t n) override {
        data_.append(buf, n);
        return {n, std::nullopt};
    }
    const std::string& Data() const { return data_; }
    std::string Take() { return std::exchange(data_, {}); }

private:
    std::string data_;
};

// Reads a file descriptor that it does not own; `name` (a path) only appears in error texts: "read /x: ...".
class FdReader final : public Reader {
public:
    explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    Result<size_t> Read(char* buf, size_t n) override {
        for (;;) {
            ssize_t k = ::read(fd_, buf, n);
            if (k >= 0) return static_cast<size_t>(k);
            if (errno != EINTR) return Fail(detail::OsError("read", name_, errno));
        }
    }

private:
    int fd_;
    std::string name_;
};

// Writes to a file descriptor that it does not own, retrying short writes; errors read "write /x: ...".
class FdWriter final : public Writer {
public:
    explicit FdWriter(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    WriteResult Write(const char* buf, size_t n) override {
        size_t done = 0;
        while (done < n) {
            ssize_t k = ::write(fd_, buf + done, n - done);
            if (k < 0) {
                if (errno == EINTR) continue;
                return {done, detail::OsError("write", name_, errno)};
            }
            if (k == 0) return {done, ErrShortWrite()};
            done += static_cast<size_t>(k);
        }
        return {done, std::nullopt};
    }

private:
    int fd_;
    std::string name_;
};

}  // namespace sv::base
