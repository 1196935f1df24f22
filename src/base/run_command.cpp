/*
 * Starts one child process with posix_spawn, collects what it writes to two pipes and turns its
 * end into a CommandResult. The program is looked up, the context asked and the input opened
 * before the spawn, so a failure there leaves no child behind. A poll loop then reads both pipes
 * until they close or the child ends. Reaping comes last and shares a mutex and two flags with the
 * callback that kills the child when the context ends. The helpers that wait with WNOWAIT keep the
 * pid reserved until then.
 */
#include "base/run_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

extern char** environ;

namespace sv::base {

namespace {

using Fd = UniqueFd;

bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: argv[0] itself when it holds a "/", else the first executable of that name in $PATH.
Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    std::string_view dirs = env ? env : "";
    while (true) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // Empty and relative entries are skipped, so they never lead to the working directory:
        // with PATH=bin::/usr/bin only /usr/bin is tried. An unset PATH counts as one empty entry
        // and ends in the error below.
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = std::string(dir) + "/" + name;
            if (isExecutable(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name))));
}

// Reads what is there; false at the end of input or on a hard error.
bool readSome(int fd, std::string& into) {
    // Reads on until EAGAIN, so the descriptor must be non-blocking: on a blocking one this would
    // hold the caller until the writers close.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

bool exitedNoReap(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    // WNOHANG returns 0 also while the child still runs and leaves si_pid 0, so only a matching
    // pid means it ended. ECHILD counts as ended, as there is nothing left to wait for.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

void waitExitNoReap(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::string SignalName(int sig) {
    // Indexed by Linux signal number: 9 gives "killed", while 34 is past the end and gives "signal
    // 34".
    static constexpr const char* kNames[] = {
        "",
        "hangup",
        "interrupt",
        "quit",
        "illegal instruction",
        "trace/breakpoint trap",
        "aborted",
        "bus error",
        "floating point exception",
        "killed",
        "user defined signal 1",
        "segmentation fault",
        "user defined signal 2",
        "broken pipe",
        "alarm clock",
        "terminated",
        "stack fault",
        "child exited",
        "continued",
        "stopped (signal)",
        "stopped",
        "stopped (tty input)",
        "stopped (tty output)",
        "urgent I/O condition",
        "CPU time limit exceeded",
        "file size limit exceeded",
        "virtual timer expired",
        "profiling timer expired",
        "window changed",
        "I/O possible",
        "power failure",
        "bad system call",
    };
    if (sig > 0 && sig < static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return kNames[sig];
    return fmt::format("signal {}", sig);
}

CommandResult RunCommand(const Context& ctx, const Command& cmd) {
    CommandResult res;
    if (cmd.argv.empty()) {
        res.error = Error("exec: no command");
        return res;
    }
    auto path = lookPath(cmd.argv[0]);
    if (!path) {
        res.error = path.error();
        return res;
    }
    if (auto e = ctx.Err()) {
        res.error = *e;
        return res;
    }

    const std::string inPath = cmd.stdinPath.empty() ? "/dev/null" : cmd.stdinPath;
    Fd in(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        res.error = PathError("open", inPath, errno);
        return res;
    }
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        res.error = SyscallError("pipe2", errno);
        return res;
    }
    Fd outR(outPipe[0]), outW(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        res.error = SyscallError("pipe2", errno);
        return res;
    }
    Fd errR(errPipe[0]), errW(errPipe[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
    // Comes after the dup2 actions, which still need their sources; it closes whatever this
    // process has open from 3 up without O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The service ignores SIGPIPE and may block signals in its threads: the child starts with neither.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // An env that is set but empty gives the child an empty environment, not the service's.
    if (cmd.env) {
        for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), cmd.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // While this process holds a write end, its pipe never reports end of input.
    in.reset();
    outW.reset();
    errW.reset();
    if (rc != 0) {
        res.error = PathError("fork/exec", *path, rc);
        return res;
    }

    // The pid stays ours until it is reaped, so a kill under this lock never hits another process.
    Mutex reapMu;
    bool reaped = false;
    bool killed = false;
    // Without a pidfd (the call fails on old kernels) the loop polls every 50 ms and asks
    // exitedNoReap instead.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    {
        DoneCallback stop = ctx.OnDone([&] {
            MutexLock lock(reapMu);
            if (reaped) return;
            killed = true;
            ::kill(pid, SIGKILL);
        });

        ::fcntl(outR.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(errR.get(), F_SETFL, O_NONBLOCK);
        bool exited = false;
        while ((outR || errR) && !exited) {
            pollfd fds[3];
            int n = 0;
            int outIdx = -1, errIdx = -1, pidIdx = -1;
            // Closed descriptors are left out, so positions shift: once outR is closed, errR is at
            // 0 and pidfd at 1.
            if (outR) fds[outIdx = n++] = {outR.get(), POLLIN, 0};
            if (errR) fds[errIdx = n++] = {errR.get(), POLLIN, 0};
            if (pidfd) fds[pidIdx = n++] = {pidfd.get(), POLLIN, 0};
            int pr = ::poll(fds, static_cast<nfds_t>(n), pidfd ? -1 : 50);
            if (pr < 0 && errno != EINTR) break;
            // POLLHUP counts too: an empty pipe whose writers are gone raises it without POLLIN,
            // and only a read then shows the end.
            if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR)) && !readSome(outR.get(), res.out)) {
                outR.reset();
            }
            if (errIdx >= 0 && (fds[errIdx].revents & (POLLIN | POLLHUP | POLLERR)) && !readSome(errR.get(), res.err)) {
                errR.reset();
            }
            exited = pidIdx >= 0 ? (fds[pidIdx].revents & POLLIN) != 0 : exitedNoReap(pid);
        }
        // Whatever the child wrote before it ended is in the pipes; a grandchild holding them does not keep us.
        if (outR) readSome(outR.get(), res.out);
        if (errR) readSome(errR.get(), res.err);

        // Blocks without the lock, so the callback can still kill a child that closed its outputs
        // but runs on. The waitpid under the lock then finds an ended child and returns at once.
        waitExitNoReap(pid);
        int status = 0;
        {
            MutexLock lock(reapMu);
            reaped = true;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (WIFEXITED(status)) {
            res.exitCode = WEXITSTATUS(status);
            if (res.exitCode != 0) res.error = Error(fmt::format("exit status {}", res.exitCode));
        } else if (WIFSIGNALED(status)) {
            std::string text = "signal: " + SignalName(WTERMSIG(status));
            if (WCOREDUMP(status)) text += " (core dumped)";
            // killed can no longer change here: the callback returns early once reaped is set.
            auto cause = killed ? ctx.Err() : std::nullopt;
            res.error = cause ? Error::Wrap(text, *cause) : Error(text);
        }
        // A child that exited with 0 just as the kill was sent still gets the context's error,
        // with exitCode 0; a non-zero status keeps its own error.
        if (!res.error && killed) res.error = ctx.Err();
    }
    return res;
}

}  // namespace sv::base
