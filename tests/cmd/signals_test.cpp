/*
 * Sends real signals to child processes and checks the task that turns a stop signal into a clean
 * stop: it logs the signal, runs the hook, cancels the context, leaves the wait group and gives
 * the signal its default action back. A hook is set before the task starts, and a signal is sent
 * only after that start, when delivery is on. The children report through exit codes, a different
 * one for each failed check within a test, and through a log file the parent reads afterwards.
 * Further tests cover the process-wide root state, socket removal and SIGPIPE.
 */
#include "cmd/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "cmd/process.h"
#include "log/capture.h"
#include "log/log.h"

namespace sv::cmd {
namespace {

using namespace std::chrono_literals;
using sv::testing::Lines;
using sv::testing::ReadFile;
using sv::testing::RunInChild;
using sv::testing::TempDir;

bool hasDefaultAction(int sig) {
    // With a null new action sigaction only reads the current one, so the check changes nothing.
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
}

// Everything the task logs, without the times.
std::vector<std::string> logged(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : Lines(ReadFile(path))) out.push_back(l.substr(l.find('\t') + 1));
    return out;
}

TEST(SignalNameTest, NamesOfTheStopSignals) {
    EXPECT_EQ(SignalName(SIGABRT), "aborted");
    EXPECT_EQ(SignalName(SIGHUP), "hangup");
    EXPECT_EQ(SignalName(SIGINT), "interrupt");
    EXPECT_EQ(SignalName(SIGTERM), "terminated");
    EXPECT_EQ(SignalName(SIGQUIT), "quit");
}

// Each case runs in a child: signals, the process logger and the signal dispositions are process-wide.
class SignalTaskTest : public ::testing::Test {
protected:
    TempDir dir_;
    std::string log_ = dir_.File("log");
};

TEST_F(SignalTaskTest, StopSignalLogsRunsTheHookAndEndsTheContext) {
    struct Case {
        int sig;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGHUP, "hangup"},
                         Case{SIGQUIT, "quit"}, Case{SIGABRT, "aborted"}}) {
        std::filesystem::remove(log_);
        const auto r = RunInChild([&] {
            log::InitLogger("info", false, {log_});
            auto [ctx, cancel] = base::WithCancel(base::Context::Background());
            auto wg = std::make_shared<base::WaitGroup>();
            // Records whether the context was still open when the hook ran: the hook has to finish
            // its work before the cancel lets everything else stop.
            std::atomic<bool> hookSawOpenContext{false};
            SetSignalStopHook([&, ctx = ctx] {
                hookSawOpenContext = !ctx.Done();
                log::Instance().Info("hook");
            });
            StartSignalTask(ctx, cancel, wg);
            // The task is counted before StartSignalTask returns, so a later wait on the group
            // cannot succeed too early.
            if (wg->Count() != 1) ::_exit(10);
            ::kill(::getpid(), c.sig);
            // The context is awaited before the flag is read, since the hook runs on the task's
            // side and ends before the cancel.
            if (!ctx.WaitFor(10s)) ::_exit(11);
            if (!ctx.Err() || !ctx.Err()->Is(base::ErrCanceled())) ::_exit(12);
            if (!wg->WaitFor(10s)) ::_exit(13);
            if (!hookSawOpenContext) ::_exit(14);
            // The task is gone: the signal has its default action again.
            if (!hasDefaultAction(c.sig)) ::_exit(15);
        });
        // The exit code tells which check failed; 0 means that the child ran to its end.
        EXPECT_EQ(r.ExitCode(), 0) << c.name << " " << r.err;
        // The order matters: the stop line is written before the hook's own line.
        EXPECT_EQ(logged(log_),
                  (std::vector<std::string>{std::string("INFO\tstop execution\t{\"signal\": \"") + c.name + "\"}",
                                            "INFO\thook"}))
            << c.name;
    }
}

TEST_F(SignalTaskTest, ContextEndedFirstSkipsTheStopWork) {
    const auto r = RunInChild([&] {
        log::InitLogger("info", false, {log_});
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        auto wg = std::make_shared<base::WaitGroup>();
        std::atomic<bool> hookRan{false};
        SetSignalStopHook([&] { hookRan = true; });
        StartSignalTask(ctx, cancel, wg);
        if (hasDefaultAction(SIGTERM)) ::_exit(10);  // delivery is on as soon as the task is started
        // Ends the task without a signal. It must still leave the group and restore the actions,
        // but skip the log line and the hook.
        cancel();
        if (!wg->WaitFor(10s)) ::_exit(11);
        if (hookRan) ::_exit(12);
        // The task takes over five signals, so every one of them has to be back at its default.
        for (int sig : {SIGABRT, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
            if (!hasDefaultAction(sig)) ::_exit(13);
        }
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(ReadFile(log_), "");
}

TEST_F(SignalTaskTest, SecondSignalAfterTheStopGetsTheDefaultAction) {
    const auto r = RunInChild([&] {
        log::InitLogger("info", false, {log_});
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        auto wg = std::make_shared<base::WaitGroup>();
        StartSignalTask(ctx, cancel, wg);
        ::kill(::getpid(), SIGTERM);
        // The second signal must wait until the task has left; sent sooner, it could still be
        // caught instead of ending the process.
        if (!wg->WaitFor(10s)) ::_exit(11);
        ::kill(::getpid(), SIGTERM);
        // Leaves time for the signal to end the child. Exit code 12 is reached only if it did not.
        std::this_thread::sleep_for(10s);
        ::_exit(12);
    });
    // The child has to die from the signal itself, so the signal number is checked and not an exit
    // code.
    EXPECT_EQ(r.Signal(), SIGTERM) << r.status << r.err;
    EXPECT_EQ(logged(log_), (std::vector<std::string>{"INFO\tstop execution\t{\"signal\": \"terminated\"}"}));
}

TEST_F(SignalTaskTest, EverySignalTaskGetsTheSignal) {
    // The release command runs two at once: one per root context.
    const auto r = RunInChild([&] {
        log::InitLogger("info", false, {log_});
        auto [ctx1, cancel1] = base::WithCancel(base::Context::Background());
        auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
        auto wg1 = std::make_shared<base::WaitGroup>();
        auto wg2 = std::make_shared<base::WaitGroup>();
        // Both tasks are running before the single signal is sent, and each has its own context
        // and group, so neither can hide that the other missed it.
        StartSignalTask(ctx1, cancel1, wg1);
        StartSignalTask(ctx2, cancel2, wg2);
        ::kill(::getpid(), SIGINT);
        if (!ctx1.WaitFor(10s) || !ctx2.WaitFor(10s)) ::_exit(11);
        if (!wg1->WaitFor(10s) || !wg2->WaitFor(10s)) ::_exit(12);
        // The default action returns only when the last task has stopped listening, hence the wait
        // for both groups first.
        if (!hasDefaultAction(SIGINT)) ::_exit(13);
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    // The two lines are identical, so it does not matter which task logs first.
    EXPECT_EQ(logged(log_), (std::vector<std::string>{"INFO\tstop execution\t{\"signal\": \"interrupt\"}",
                                                      "INFO\tstop execution\t{\"signal\": \"interrupt\"}"}));
}

TEST_F(SignalTaskTest, AQueueKeepsDeliveryOnWhileAnotherStops) {
    const auto r = RunInChild([&] {
        log::InitLogger("info", false, {log_});
        auto [ctx1, cancel1] = base::WithCancel(base::Context::Background());
        auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
        auto wg = std::make_shared<base::WaitGroup>();
        StartSignalTask(ctx1, cancel1, wg);
        StartSignalTask(ctx2, cancel2, wg);
        // Stops the second task alone. The group's count falling from 2 to 1 shows that it has
        // left.
        cancel2();
        while (wg->Count() != 1) std::this_thread::sleep_for(1ms);
        // A task that restored the default on leaving, without regard to the other, would fail
        // here, and the signal below would kill the child.
        if (hasDefaultAction(SIGTERM)) ::_exit(11);
        ::kill(::getpid(), SIGTERM);
        if (!ctx1.WaitFor(10s)) ::_exit(12);
        if (!wg->WaitFor(10s)) ::_exit(13);
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    // One line only: the canceled task logs nothing.
    EXPECT_EQ(logged(log_), (std::vector<std::string>{"INFO\tstop execution\t{\"signal\": \"terminated\"}"}));
}

TEST_F(SignalTaskTest, RunsStopHookRemovesTheSocketFile) {
    const auto sock = dir_.File("run/quarantine.sock");
    std::filesystem::create_directories(dir_.Path() / "run");
    // A regular file is enough here, as removal goes by path.
    std::ofstream(sock) << "";
    const auto r = RunInChild([&] {
        log::InitLogger("info", false, {log_});
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        auto wg = std::make_shared<base::WaitGroup>();
        // Installs the removal as the stop hook, so it comes before the task that will run it.
        RemoveSocketOnSignal(sock);
        StartSignalTask(ctx, cancel, wg);
        ::kill(::getpid(), SIGTERM);
        if (!wg->WaitFor(10s)) ::_exit(11);
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    // The parent can check this because the child works on the same file system.
    EXPECT_FALSE(std::filesystem::exists(sock));
    EXPECT_EQ(logged(log_), (std::vector<std::string>{"INFO\tstop execution\t{\"signal\": \"terminated\"}"}));
}

TEST_F(SignalTaskTest, SocketRemovalFailuresAreLoggedAndMissingFilesAreNot) {
    const auto missing = dir_.File("run/missing.sock");
    const auto busy = dir_.File("busy");  // a directory that is not empty cannot go
    std::filesystem::create_directories(dir_.Path() / "busy" / "inside");
    const auto r = RunInChild([&] {
        log::InitLogger("info", false, {log_});
        // A file that is already gone counts as removed and leaves no log line, so the log holds
        // only the failure for the directory.
        removeSocketFile(missing);
        removeSocketFile(busy);
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    EXPECT_EQ(logged(log_), (std::vector<std::string>{"ERROR\terror removing UDS\t{\"error\": \"remove " + busy +
                                                      ": directory not empty\"}"}));
}

TEST(ProcessStateTest, StartRootContextMakesFreshStateWithItsOwnSignalTask) {
    const auto r = RunInChild([] {
        StartRootContext();
        // Context and group are kept in locals, because the second StartRootContext replaces what
        // the accessors return.
        const auto first = RootContext();
        const auto firstWG = ProcessWaitGroup();
        if (firstWG->Count() != 1 || first.Done()) ::_exit(10);
        // The release command's renewal: the old state stays with its own task.
        StartRootContext();
        const auto second = RootContext();
        // The new group must be another object with a count of 1. Sharing the old one would mix
        // the two tasks' counts.
        if (ProcessWaitGroup() == firstWG || ProcessWaitGroup()->Count() != 1) ::_exit(11);
        RootCancel()();
        RootCancel()();  // many calls are fine
        // Canceling the renewed context must not reach the old one, which has its own cancel.
        if (!second.Done() || first.Done()) ::_exit(12);
        // The second task has to be gone before the signal is sent, or it might take the signal as
        // well and log a second stop line.
        if (!ProcessWaitGroup()->WaitFor(10s)) ::_exit(13);
        ::kill(::getpid(), SIGTERM);  // reaches the first task only
        if (!first.WaitFor(10s) || !firstWG->WaitFor(10s)) ::_exit(14);
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.err;
    // Only the first task saw the signal, so standard output holds a single line.
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
}

TEST(SigpipeTest, WritingToAClosedPipeFailsInsteadOfKilling) {
    const auto r = RunInChild([] {
        IgnoreSIGPIPE();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(10);
        ::close(fds[0]);
        const char b = 'x';
        // With the read end closed, a write raises SIGPIPE, whose default action kills the
        // process. Ignored, it makes write return -1 with EPIPE, which the caller can handle.
        if (::write(fds[1], &b, 1) != -1 || errno != EPIPE) ::_exit(11);
    });
    EXPECT_EQ(r.ExitCode(), 0);
}

}  // namespace
}  // namespace sv::cmd
