/*
 * Lists the host's users by reading two text files line by line with one shared reader. The
 * minimum user id is taken first, then the user file is parsed and lines below that minimum are
 * left out. Both parsers are callbacks of forEachLine, which return false to end the reading and
 * leave their result in captured variables. The list is all or nothing: one malformed line
 * discards the users gathered before it.
 */
#include "users/unix_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "base/os_error.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace sv::users {

namespace {

// The longest line read, its line feed included; a longer one ends the reading.
constexpr size_t kMaxLine = 65536;

// Hands each trimmed line that is neither empty nor a comment to fn until fn returns false, the file ends, a line
// is too long or a read fails. A file that cannot be opened is logged and gives no lines.
void forEachLine(const std::string& path, const log::Logger& logger, const std::function<bool(std::string_view)>& fn) {
    // The descriptor is owned by fd, so each return below closes it.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        logger.Error("error reading file", {log::String("name", path), log::Err(base::PathError("open", path, errno))});
        return;
    }
    auto deliver = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = base::TrimSpace(line);
        // Skipped lines answer true, which means go on reading.
        if (line.empty() || line.front() == '#') return true;
        return fn(line);
    };
    // Holds the unfinished line carried over from one read to the next.
    std::string buf;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A read interrupted by a signal has taken nothing from the file, so it is simply
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            // The last line may lack a line feed and is still delivered.
            if (!buf.empty()) deliver(buf);
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
            // The count includes the line feed: 65535 bytes of text plus the feed pass, one byte
            // more ends the reading.
            if (nl - start + 1 > kMaxLine) return;
            if (!deliver(std::string_view(buf).substr(start, nl - start))) return;
        }
        // This moves the buffer's contents, so the view given to fn is valid only during the call;
        // what fn keeps it must copy.
        buf.erase(0, start);
        // An unfinished line this long would exceed the limit with its line feed. Stopping here
        // also keeps the buffer from growing without bound on a file with no line feeds.
        if (buf.size() >= kMaxLine) return;
    }
}

// Runs of Unicode white space separate the fields.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    // npos in start means that the scan is between fields. The views returned point into s and
    // must not outlive it.
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        auto d = base::utf8::DecodeRune(s.substr(i));
        // A byte that is not valid UTF-8 counts as part of a field, not as a separator.
        bool space = d.rune != base::utf8::kRuneError && base::IsSpace(d.rune);
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        // Steps by the whole character, so that the later bytes of a multi-byte one are not
        // decoded on their own.
        i += d.width;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

// A decimal int64 with an optional sign, as strconv.Atoi reads it (errors in its words).
base::Result<int64_t> atoi(std::string_view s) {
    auto syntax = [&] { return base::Fail(base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(s))); };
    std::string_view digits = s;
    bool neg = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return syntax();
    uint64_t v = 0;
    bool overflow = false;
    // The negative range reaches one further: 9223372036854775808 is valid only with a minus sign.
    const uint64_t limit =
        neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : std::numeric_limits<int64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9') return syntax();
        // The rest is still scanned after an overflow, so twenty nines followed by an x are
        // reported as invalid syntax, not as out of range.
        if (overflow) continue;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With v at 922337203685477580 and no minus
        // sign, a 7 gives exactly the limit and passes, while an 8 overflows.
        if (v > (limit - d) / 10) {
            overflow = true;
            continue;
        }
        v = v * 10 + d;
    }
    if (overflow) return base::Fail(base::Errorf("strconv.Atoi: parsing {}: value out of range", base::Quote(s)));
    // The negation is done unsigned, because the smallest int64 has no positive counterpart to
    // negate.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int64_t uidMin(const std::string& loginDefsPath, const log::Logger& logger) {
    int64_t min = kDefaultUIDMin;
    forEachLine(loginDefsPath, logger, [&](std::string_view line) {
        if (!line.starts_with("UID_MIN")) return true;
        auto f = fields(line);
        // With another number of fields the default of 1000 stays.
        if (f.size() == 2) {
            auto v = atoi(f[1]);
            if (v) {
                min = *v;
            } else {
                logger.Error("error parsin UID_MIN", {log::String("value", std::string(f[1])), log::Err(v.error())});
                // An unreadable value lowers the minimum to 0 and does not restore the default, so
                // the low system ids are listed too.
                min = 0;
            }
        }
        // The first matching line decides, whether or not its value could be used.
        return false;
    });
    return min;
}

}  // namespace

std::vector<std::string> Users::GetUsersList() const {
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (const auto& u : items_) names.push_back(u.userName);
    // Sorts the copied names only; the items keep their file order, and repeated names stay.
    std::sort(names.begin(), names.end());
    return names;
}

Users NewUnixUsersList(const std::string& passwdPath, const std::string& loginDefsPath) {
    return NewUnixUsersList(passwdPath, loginDefsPath, log::Instance());
}

Users NewUnixUsersList(const std::string& passwdPath, const std::string& loginDefsPath, const log::Logger& logger) {
    const int64_t min = uidMin(loginDefsPath, logger);
    std::vector<uuser> list;
    // Set by the callback, since its false return only stops the reading and carries no reason.
    std::optional<base::Error> failed;
    forEachLine(passwdPath, logger, [&](std::string_view line) {
        auto f = base::Split(line, ':');
        if (f.size() != 7) {
            failed = base::Errorf("unexpected '{}' file format, found {} entries", passwdPath, f.size());
            return false;
        }
        auto uid = atoi(f[2]);
        if (!uid) {
            failed = base::Errorf("unexpected UID '{}' - {}", f[2], uid.error());
            return false;
        }
        // Comes before the group id is parsed, so a bad group id on a line below the minimum does
        // not spoil the list.
        if (*uid < min) return true;
        auto gid = atoi(f[3]);
        if (!gid) {
            failed = base::Errorf("unexpected GID '{}' - {}", f[3], gid.error());
            return false;
        }
        // The fields are copied into strings because the line is gone once the callback returns.
        list.push_back(uuser{std::string(f[0]), std::string(f[1]), *uid, *gid, std::string(f[4]), std::string(f[5]),
                             std::string(f[6])});
        return true;
    });
    // A malformed file gives no users at all; why is nobody's concern.
    if (failed) return Users();
    return Users(std::move(list));
}

}  // namespace sv::users
