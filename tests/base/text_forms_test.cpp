// Time texts, OS error texts, error wrapping and HTTP reason phrases.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>

#include "base/error.h"
#include "base/http_status.h"
#include "base/os_error.h"
#include "base/time_format.h"

namespace sv::base {
namespace {

using namespace std::chrono;

// Runs with TZ set, restoring the old zone afterwards.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) {
        // The value is copied because the setenv below may overwrite the storage that getenv
        // points into. TZ belongs to the whole process, so no other thread may use the environment
        // or local time while a scope is being set up or undone.
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        // An unset TZ and an empty one differ: unset means the system's default zone, while empty
        // means UTC. The optional keeps the two apart, so the old state comes back exactly.
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

SysTime at(int64_t unixMillis) { return SysTime(milliseconds(unixMillis)); }

TEST(TimeFormat, UTC) {
    SysTime t = at(1737018807123);  // 2025-01-16 09:13:27.123 UTC, a Thursday
    EXPECT_EQ(FormatRFC1123Z(t, Zone::UTC), "Thu, 16 Jan 2025 09:13:27 +0000");
    EXPECT_EQ(FormatRFC1123(t, Zone::UTC), "Thu, 16 Jan 2025 09:13:27 UTC");
    EXPECT_EQ(FormatISO8601Millis(t, Zone::UTC), "2025-01-16T09:13:27.123Z");
    // This form has no fraction: the .123 is dropped.
    EXPECT_EQ(FormatRFC3339UTC(t), "2025-01-16T09:13:27Z");
    EXPECT_EQ(FormatRFC1123(at(0), Zone::UTC), "Thu, 01 Jan 1970 00:00:00 UTC");
}

TEST(TimeFormat, LocalZoneWithOffset) {
    // POSIX zone strings count hours west of UTC, so "EET-2" lies two hours east. M3.5.0/3 and
    // M10.5.0/4 switch on the last Sunday of March at 03:00 and of October at 04:00. Hence 09:13
    // UTC prints as 11:13 in January and 12:13 in July.
    ZoneScope zone("EET-2EEST,M3.5.0/3,M10.5.0/4");  // +0200 in winter, +0300 in summer
    SysTime winter = at(1737018807123);
    EXPECT_EQ(FormatRFC1123Z(winter), "Thu, 16 Jan 2025 11:13:27 +0200");
    EXPECT_EQ(FormatRFC1123(winter), "Thu, 16 Jan 2025 11:13:27 EET");
    EXPECT_EQ(FormatISO8601Millis(winter), "2025-01-16T11:13:27.123+0200");
    SysTime summer = at(1752657207999);  // 2025-07-16 09:13:27.999 UTC
    EXPECT_EQ(FormatISO8601Millis(summer), "2025-07-16T12:13:27.999+0300");
}

TEST(TimeFormat, NegativeOffsetAndTruncatedMillis) {
    // The plus sign means west of UTC here, so the printed offset is -0330 and 09:13:27 becomes
    // 05:43:27. The half hour checks that minutes are part of the offset.
    ZoneScope zone("XST+03:30");
    // The extra 999 microseconds must be cut off; rounding would print .124.
    SysTime t = SysTime(milliseconds(1737018807123) + microseconds(999));
    EXPECT_EQ(FormatRFC1123Z(t), "Thu, 16 Jan 2025 05:43:27 -0330");
    EXPECT_EQ(FormatISO8601Millis(t), "2025-01-16T05:43:27.123-0330");
}

// One millisecond before the epoch has to round down to second -1 plus 999 milliseconds. Division
// toward zero would give second 0 and a negative fraction.
TEST(TimeFormat, BeforeTheEpoch) { EXPECT_EQ(FormatISO8601Millis(at(-1), Zone::UTC), "1969-12-31T23:59:59.999Z"); }

// A local zone that is UTC prints Z, as Zone::UTC does, and not +0000.
TEST(TimeFormat, LocalUTCPrintsZ) {
    ZoneScope zone("UTC");
    EXPECT_EQ(FormatISO8601Millis(at(1737018807123)), "2025-01-16T09:13:27.123Z");
    EXPECT_EQ(FormatRFC1123(at(0)), "Thu, 01 Jan 1970 00:00:00 UTC");
}

struct ErrnoCase {
    int errnum;
    const char* text;
};

class ErrnoTextTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoTextTest, LowerCaseSyscallText) { EXPECT_EQ(ErrnoText(GetParam().errnum), GetParam().text); }

// The wording is fixed here letter by letter, with a small first letter but "NFS" left in
// capitals. Numbers without a text, 0 among them, fall back to "errno" and the number, where
// strerror(0) would say "Success" on Linux.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrnoTextTest,
    ::testing::Values(ErrnoCase{EPERM, "operation not permitted"}, ErrnoCase{ENOENT, "no such file or directory"},
                      ErrnoCase{EIO, "input/output error"}, ErrnoCase{EAGAIN, "resource temporarily unavailable"},
                      ErrnoCase{EACCES, "permission denied"}, ErrnoCase{EEXIST, "file exists"},
                      ErrnoCase{EXDEV, "invalid cross-device link"}, ErrnoCase{ENOTDIR, "not a directory"},
                      ErrnoCase{EISDIR, "is a directory"}, ErrnoCase{EINVAL, "invalid argument"},
                      ErrnoCase{EMFILE, "too many open files"}, ErrnoCase{ENOSPC, "no space left on device"},
                      ErrnoCase{EROFS, "read-only file system"}, ErrnoCase{EPIPE, "broken pipe"},
                      ErrnoCase{ENAMETOOLONG, "file name too long"}, ErrnoCase{ENOTEMPTY, "directory not empty"},
                      ErrnoCase{ELOOP, "too many levels of symbolic links"},
                      ErrnoCase{EADDRINUSE, "address already in use"},
                      ErrnoCase{ECONNRESET, "connection reset by peer"}, ErrnoCase{ETIMEDOUT, "connection timed out"},
                      ErrnoCase{ECONNREFUSED, "connection refused"}, ErrnoCase{EDQUOT, "disk quota exceeded"},
                      ErrnoCase{ESTALE, "stale NFS file handle"}, ErrnoCase{EOPNOTSUPP, "operation not supported"},
                      ErrnoCase{0, "errno 0"}, ErrnoCase{4000, "errno 4000"}));

TEST(OSError, PathErrorTextAndIdentity) {
    EXPECT_EQ(OSErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
    Error e = PathError("mkdir", "/var/q", EACCES);
    EXPECT_EQ(e.Text(), "mkdir /var/q: permission denied");
    // Identity is the errno carried inside the error, so callers can test for it whatever
    // operation and path the text names.
    EXPECT_TRUE(Is(e, Errno(EACCES)));
    EXPECT_FALSE(Is(e, Errno(ENOENT)));
    EXPECT_EQ(ErrnoOf(e), EACCES);
    EXPECT_TRUE(Errno(ENOENT).SameAs(Errno(ENOENT)));
    EXPECT_TRUE(IsNotExist(PathError("stat", "/nope", ENOENT)));
    EXPECT_TRUE(IsExist(PathError("mkdir", "/tmp", EEXIST)));
    EXPECT_FALSE(IsNotExist(Error("no such file or directory")));  // by identity, not by text
    // The first argument links the cause, and the last one puts its text into the message. ErrnoOf
    // needs the link: it finds EACCES through the wrapper, not by reading the words.
    Error wrapped = Wrapf(e, "failed to create dir for db file {}: {}", "/var/q/db", e);
    EXPECT_EQ(ErrnoOf(wrapped), EACCES);
}

// These two stand in for calls that fail on demand, one without a value and one that yields 7 on
// success.
Status failIf(bool fail, const Error& e) { return fail ? Fail(e) : Ok(); }
Result<int> valueOr(bool fail, const Error& e) {
    if (fail) return Fail(e);
    return 7;
}

// Wrap appends the cause; SV_TRY and SV_ASSIGN_OR_RETURN pass the cause on unchanged and fall through on success.
TEST(Error, WrapAndEarlyReturns) {
    Error cause = PathError("open", "/x", ENOENT);
    Error w = Wrap(cause, "failed to read {}", "/x");
    EXPECT_EQ(w.Text(), "failed to read /x: open /x: no such file or directory");
    EXPECT_TRUE(Is(w, Errno(ENOENT)));
    EXPECT_EQ(Wrap(w, "outer").Text(), "outer: " + w.Text());

    // The return type has to be spelled out: the macros return an error from inside the lambda
    // while the last line returns an int, so deduction would not find one type.
    auto chain = [&](bool first, bool second) -> Result<int> {
        SV_TRY(failIf(first, cause));
        SV_ASSIGN_OR_RETURN(int v, valueOr(second, w));
        // Assigns to the v declared above. Two uses in one scope compile only if the macro's own
        // temporaries have different names.
        SV_ASSIGN_OR_RETURN(v, valueOr(false, w));  // an existing name, twice in one scope
        return v + 1;
    };
    EXPECT_TRUE(chain(true, false).error().SameAs(cause));
    EXPECT_TRUE(chain(false, true).error().SameAs(w));
    // Both steps succeed, v is 7 from either call, and the lambda adds 1.
    EXPECT_EQ(chain(false, false).value(), 8);
}

TEST(OSError, LinkAndSyscallErrors) {
    EXPECT_EQ(LinkError("rename", "/a", "/b", EXDEV).Text(), "rename /a /b: invalid cross-device link");
    Error s = SyscallError("connect", ECONNREFUSED);
    EXPECT_EQ(s.Text(), "connect: connection refused");
    EXPECT_EQ(ErrnoOf(s), ECONNREFUSED);
}

struct StatusCase {
    int code;
    const char* text;
};

class StatusTextTest : public ::testing::TestWithParam<StatusCase> {};

// EXPECT_STREQ compares the characters, where EXPECT_EQ on two const char* would compare
// addresses. It also tells null from "", so an unknown code must give an empty string and not a
// null pointer.
TEST_P(StatusTextTest, ReasonPhrase) { EXPECT_STREQ(StatusText(GetParam().code), GetParam().text); }

// The empty results cover gaps inside the usual range, 306 and 499, as well as codes outside it, 0
// and 600.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusTextTest,
    ::testing::Values(StatusCase{100, "Continue"}, StatusCase{200, "OK"}, StatusCase{201, "Created"},
                      StatusCase{203, "Non-Authoritative Information"}, StatusCase{204, "No Content"},
                      StatusCase{226, "IM Used"}, StatusCase{302, "Found"}, StatusCase{308, "Permanent Redirect"},
                      StatusCase{400, "Bad Request"}, StatusCase{401, "Unauthorized"}, StatusCase{404, "Not Found"},
                      StatusCase{405, "Method Not Allowed"}, StatusCase{413, "Request Entity Too Large"},
                      StatusCase{414, "Request URI Too Long"}, StatusCase{416, "Requested Range Not Satisfiable"},
                      StatusCase{418, "I'm a teapot"}, StatusCase{422, "Unprocessable Entity"},
                      StatusCase{429, "Too Many Requests"}, StatusCase{451, "Unavailable For Legal Reasons"},
                      StatusCase{500, "Internal Server Error"}, StatusCase{502, "Bad Gateway"},
                      StatusCase{503, "Service Unavailable"}, StatusCase{505, "HTTP Version Not Supported"},
                      StatusCase{511, "Network Authentication Required"}, StatusCase{499, ""}, StatusCase{306, ""},
                      StatusCase{0, ""}, StatusCase{600, ""}));

// Where StatusText gives an empty string, StatusReason still gives something to print: 499 becomes
// "status code 499". A known code gives the plain phrase.
TEST(StatusReason, UnknownCodesSayTheirNumber) {
    EXPECT_EQ(StatusReason(404), "Not Found");
    EXPECT_EQ(StatusReason(499), "status code 499");
    EXPECT_EQ(StatusReason(299), "status code 299");
}

}  // namespace
}  // namespace sv::base
