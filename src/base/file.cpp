/*
 * Reads descriptors to their end with raw system calls and creates files exclusively under random
 * names; failures come back as path errors carrying the errno.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace sv::base {

namespace {
constexpr int kTempFileTries = 10000;
}  // namespace

Result<std::string> ReadAll(int fd, std::string_view name) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal cut in before any byte was read, so the call is simply repeated.
            if (errno == EINTR) continue;
            return Fail(PathError("read", name, errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string> ReadFile(std::string_view path) {
    const std::string p(path);
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(PathError("open", p, errno));
    return ReadAll(fd.get(), p);
}

Result<TempFile> CreateTemp(std::string_view dir, std::string_view prefix) {
    // One generator per thread, seeded on first use, so concurrent callers need no lock.
    thread_local std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < kTempFileTries; ++i) {
        std::string path = fmt::format("{}/{}{}", dir, prefix, static_cast<uint32_t>(rng()));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{fd, std::move(path)};
        // Only a taken name is worth another try; a missing directory, for instance, would fail
        // alike 10000 times.
        if (errno != EEXIST) return Fail(PathError("open", path, errno));
    }
    return Fail(PathError("createtemp", fmt::format("{}/{}*", dir, prefix), EEXIST));
}

}  // namespace sv::base
