/*
 * Turns a log call into one encoded line and sends it to the outputs of a shared core. A Logger is
 * a pointer to a Core plus fixed fields: Log checks the level, lets a Held on the calling thread
 * take the line, and otherwise has the Core encode and write it. NewLogger opens and checks the
 * outputs, and the Core closes its files once the last Logger or held line pointing to it is gone.
 * The process logger is handed out as a copy under a mutex, so InitLogger leaves loggers already
 * taken on their old core.
 */
#include "log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file_mode.h"
#include "base/panic.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "log/encoder.h"
#include "log/mode_warning.h"

namespace sv::log {

namespace {

enum class Encoding { Console, JSON };

struct Output {
    int fd;
    bool owned;  // a file we opened (and close, and sync)
};

// Writes all of `data` to fd; a failed write is dropped (the logger reports its own errors nowhere).
void writeAll(int fd, std::string_view data) {
    // One write may take only part of the data: of 100 bytes, a return of 60 leaves 40 for the
    // next round. EINTR comes before anything was written, so the same bytes are tried again.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

// Any thread writes through its loggers; the settings and outputs never change.
class Core {
public:
    Core(Level level, bool addCaller, Encoding enc, std::vector<Output> outs)
        : level_(level), addCaller_(addCaller), encoding_(enc), outputs_(std::move(outs)) {}
    // A copy would close the same descriptors a second time in its destructor.
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        for (const auto& o : outputs_) {
            if (o.owned) ::close(o.fd);
        }
    }

    bool Enabled(Level lvl) const { return lvl >= level_; }

    void Write(Level lvl, std::string_view msg, const std::source_location& loc, const Fields& fixed,
               const Fields& own) {
        // The time is taken here, not at the log call, so a line that waited in a Held shows the
        // moment it was written.
        const Entry e{std::chrono::system_clock::now(), lvl, msg, loc.file_name(), loc.line()};
        const std::string line = encoding_ == Encoding::Console ? EncodeConsole(e, addCaller_, fixed, own)
                                                                : EncodeJSONLine(e, addCaller_, fixed, own);
        // Encoding is done before the lock, which leaves only the writes under it. Two threads can
        // therefore write in the opposite order to their time stamps.
        base::MutexLock lock(mu_);
        for (const auto& o : outputs_) writeAll(o.fd, line);
    }

    void Sync() {
        base::MutexLock lock(mu_);
        for (const auto& o : outputs_) {
            if (o.owned) ::fsync(o.fd);
        }
    }

private:
    const Level level_;
    const bool addCaller_;
    const Encoding encoding_;
    const std::vector<Output> outputs_;
    base::Mutex mu_;  // guards no member: one thread's line at a time reaches the outputs, whole
};

// No name selects Panic or Fatal, so DPanic is the highest threshold and a logger from NewLogger
// never filters out its panic and fatal lines.
Level ParseLevel(std::string_view name) {
    if (name == "debug") return Level::Debug;
    if (name == "info") return Level::Info;
    if (name == "warn") return Level::Warn;
    if (name == "error") return Level::Error;
    if (name == "dpanic") return Level::DPanic;
    return Level::Info;
}

Logger::Logger(std::shared_ptr<Core> core, Fields fixed) : core_(std::move(core)), fixed_(std::move(fixed)) {}

namespace {
// The innermost Held of this thread, null when there is none; outer_ links the others as a stack.
// A Held must therefore end on the thread that made it, and before those made earlier.
thread_local Held* tlHeld = nullptr;
}  // namespace

Held::Held() : outer_(tlHeld) { tlHeld = this; }

Held::~Held() {
    // The lines go straight to their core and not into the outer Held, so they come out ahead of
    // what the outer one still holds.
    Write();
    tlHeld = outer_;
}

void Held::Write() {
    for (const auto& l : lines_) l.core->Write(l.lvl, l.msg, l.loc, l.fixed, l.own);
    lines_.clear();
    beyond_ = 0;
}

size_t Held::Drop() {
    // With 70 lines logged, 64 are held and 6 only counted, and the result is 70.
    const size_t n = lines_.size() + beyond_;
    lines_.clear();
    beyond_ = 0;
    return n;
}

bool Held::Keep(const std::shared_ptr<Core>& core, Level lvl, std::string_view msg, std::source_location loc,
                const Fields& fixed, Fields& own) {
    Held* h = tlHeld;
    // Log throws or exits right after a panic or fatal line, so it is written at once, ahead of
    // the lines still held.
    if (h == nullptr || lvl >= Level::Panic) return false;
    if (h->lines_.size() == kMaxHeld) {
        // Past the limit the line is only counted, but the result is still true, so Log does not
        // write it ahead of the held ones.
        ++h->beyond_;
    } else {
        // The text is copied because the caller's view may end with the log call. The shared
        // pointer keeps the core and its files open until the line is written or dropped, even if
        // the process logger is replaced meanwhile.
        h->lines_.push_back({core, lvl, std::string(msg), loc, fixed, std::move(own)});
    }
    return true;
}

void Logger::Log(Level lvl, std::string_view msg, Fields f, std::source_location loc) const {
    // The level comes first, so a line below the threshold takes no room in a Held and is not
    // counted by Drop. Keep moves from f only when it gives true, so f is still whole for the
    // write.
    if (core_->Enabled(lvl) && !Held::Keep(core_, lvl, msg, loc, fixed_, f)) core_->Write(lvl, msg, loc, fixed_, f);
    // Panic and Fatal end the flow even when the threshold kept the line from being written;
    // DPanic only logs.
    if (lvl == Level::Panic) throw base::Panic(std::string(msg));
    if (lvl == Level::Fatal) base::Exit(1);
}

void Logger::Debug(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::Debug, msg, std::move(f), loc);
}
void Logger::Info(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::Info, msg, std::move(f), loc);
}
void Logger::Warn(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::Warn, msg, std::move(f), loc);
}
void Logger::Error(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::Error, msg, std::move(f), loc);
}
void Logger::DPanic(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::DPanic, msg, std::move(f), loc);
}
void Logger::Panic(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::Panic, msg, std::move(f), loc);
    throw base::Panic(std::string(msg));  // not reached; keeps [[noreturn]] honest
}
void Logger::Fatal(std::string_view msg, Fields f, std::source_location loc) const {
    Log(Level::Fatal, msg, std::move(f), loc);
    base::Exit(1);  // not reached
}

bool Logger::Enabled(Level lvl) const { return core_->Enabled(lvl); }

Logger Logger::With(Fields f) const {
    Fields all = fixed_;
    // The new fields follow the inherited ones and a repeated key stays twice: "id" extended by
    // "id" and "user" gives id, id, user.
    all.insert(all.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    return Logger(core_, std::move(all));
}

void Logger::Sync() const { core_->Sync(); }

base::Result<Logger> NewLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths) {
    std::vector<std::string> paths = outputPaths;
    if (paths.empty()) paths.emplace_back("stdout");
    std::vector<Output> outs;
    // Until the Core takes over outs nothing else closes these files, so each failure below calls
    // this before it returns.
    auto closeOwned = [&outs] {
        for (const auto& o : outs) {
            if (o.owned) ::close(o.fd);
        }
    };
    // Log lines name accounts, senders and subjects: the files are the service's alone.
    std::vector<std::pair<std::string, mode_t>> tightened;
    for (const auto& p : paths) {
        if (p == "stdout") {
            outs.push_back({STDOUT_FILENO, false});
        } else if (p == "stderr") {
            outs.push_back({STDERR_FILENO, false});
        } else {
            // The service runs as root: a link planted at the path is never followed, and only a regular file is
            // written (non-blocking, so that a FIFO there cannot hold the start).
            const int fd =
                ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                       base::kPrivateFileMode);
            if (fd < 0) {
                // Saved first, since close may change errno.
                const int err = errno;
                closeOwned();
                return base::Fail(base::Errorf("open sink {}: {}", base::Quote(p), base::OSErrorText("open", p, err)));
            }
            outs.push_back({fd, true});
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                closeOwned();
                return base::Fail(base::Errorf("open sink {}: {}", base::Quote(p), base::OSErrorText("stat", p, err)));
            }
            if (!S_ISREG(st.st_mode)) {
                closeOwned();
                return base::Fail(base::Errorf("open sink {}: not a regular file", base::Quote(p)));
            }
            // Another user's file stays his: he could loosen its mode again and read every line. Checked on the
            // descriptor, so the file is the one that was opened, and before its mode is touched.
            if (const uid_t self = ::geteuid(); st.st_uid != self) {
                closeOwned();
                return base::Fail(base::Errorf("open sink {}: owned by uid {}, not by the service's uid {}",
                                               base::Quote(p), st.st_uid, self));
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            auto old = base::TightenFileMode(fd, p);
            if (!old) {
                closeOwned();
                return base::Fail(base::Errorf("open sink {}: {}", base::Quote(p), old.error()));
            }
            if (*old) tightened.emplace_back(p, **old);
        }
    }
    Logger built(std::make_shared<Core>(ParseLevel(level), addCaller, Encoding::Console, std::move(outs)));
    // The warnings had to wait for the finished logger. They are at warn level, so a logger set to
    // error or dpanic leaves them out.
    for (const auto& [p, mode] : tightened) WarnModeTightened(built, p, mode);
    return built;
}

void WarnModeTightened(const Logger& logger, std::string_view file, unsigned oldMode) {
    logger.Warn("file was open to other users, its mode is now 0600",
                {String("file", std::string(file)), String("oldMode", base::ModeText(oldMode))});
}

namespace {

// Any thread reads the process's logger; the start installs it again from the configuration.
struct ProcessLogger {
    base::Mutex mu;
    Logger logger GUARDED_BY(mu);
};

void install(ProcessLogger& p, std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths) {
    auto built = NewLogger(level, addCaller, outputPaths);
    if (!built) {
        // Copied under the lock and used after it, so that writing the error does not hold up
        // Instance().
        Logger current = [&] {
            base::MutexLock lock(p.mu);
            return p.logger;
        }();
        current.Error("failed to init logger, going to use default", {Err(built.error())});
        return;
    }
    base::MutexLock lock(p.mu);
    // The old core closes its files here unless a Logger copy or a held line still uses it.
    p.logger = std::move(*built);
}

// Never destroyed: threads still running at exit may log.
ProcessLogger& processLogger() {
    static ProcessLogger* p = [] {
        auto* made = new ProcessLogger{{},
                                       Logger(std::make_shared<Core>(Level::Info, false, Encoding::JSON,
                                                                     std::vector<Output>{{STDERR_FILENO, false}}))};
        // Works on *made directly: a call to Instance() here would enter this static's
        // initialisation again before it has finished.
        install(*made, "", false, {});
        // Instance() is called at exit, so the sync reaches the logger installed last.
        base::AtExit([] { Instance().Sync(); });
        return made;
    }();
    return *p;
}

void printLine(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line += prefix;
    line += text;
    line += '\n';
    std::fflush(stdout);  // keep the order with anything stdio still holds
    writeAll(STDOUT_FILENO, line);
}

}  // namespace

Logger Instance() {
    auto& p = processLogger();
    base::MutexLock lock(p.mu);
    return p.logger;
}

void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths) {
    install(processLogger(), level, addCaller, outputPaths);
}

void PrintInfo(std::string_view text) { printLine("[INFO]: ", text); }

void PrintFatalAndExit(int code, std::string_view text) {
    printLine("[FATAL]: ", text);
    base::Exit(code);
}

}  // namespace sv::log
