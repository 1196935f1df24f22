/*
 * Checks running a child program to its end and collecting what it leaves: both outputs, the exit
 * code and an error. Most tests go through sh, which hands a script to /bin/sh; the others build a
 * Command themselves to control the arguments, standard input or environment. The context passed
 * in bounds the run: when it ends, the child is killed and the error carries the context's reason.
 * Failures come back inside the result, so output written before one can still be read.
 */
#include "base/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An empty stdinPath means no input, and the nullopt at the end sets no environment of its own.
CommandResult sh(const std::string& script, const Context& ctx = Context::Background(), std::string stdinPath = "") {
    return RunCommand(ctx, Command{{"/bin/sh", "-c", script}, std::move(stdinPath), std::nullopt});
}

using testing::TempDir;

TEST(RunCommand, CapturesBothOutputsSeparately) {
    auto r = sh("echo out; echo err >&2; printf tail");
    ASSERT_TRUE(r.ok()) << r.error->Text();
    EXPECT_EQ(r.out, "out\ntail");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 0);
    SV_EXPECT_OK(r.status());
}

// No shell stands in between, so "$HOME", the quotes and ";ls" arrive as plain text.
TEST(RunCommand, ArgumentsReachTheProgramUnchanged) {
    auto r = RunCommand(Context::Background(), Command{{"/bin/echo", "a b", "$HOME", "'q'", ";ls"}, "", std::nullopt});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a b $HOME 'q' ;ls\n");
}

TEST(RunCommand, NonZeroExitKeepsTheOutputs) {
    auto r = sh("echo partial; echo 'exim: bad address' >&2; exit 3");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "exit status 3");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "partial\n");
    EXPECT_EQ(r.err, "exim: bad address\n");
    EXPECT_FALSE(r.status());
}

TEST(RunCommand, StandardInputFromAFileOrNothing) {
    TempDir dir;
    std::string msg = "From: a@b\r\n\r\nbody\n";
    auto r = RunCommand(Context::Background(), Command{{"/bin/cat"}, dir.Put("msg.eml", msg), std::nullopt});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, msg);

    auto empty = RunCommand(Context::Background(), Command{{"/bin/cat"}, "", std::nullopt});
    ASSERT_TRUE(empty.ok());  // /dev/null: cat ends at once
    EXPECT_EQ(empty.out, "");
}

TEST(RunCommand, MissingStandardInputFile) {
    auto r = RunCommand(Context::Background(), Command{{"/bin/cat"}, "/nonexistent/msg.eml", std::nullopt});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "open /nonexistent/msg.eml: no such file or directory");
    EXPECT_TRUE(IsNotExist(*r.error));
}

// Reading one stream to its end before the other would hang: the child blocks on the full second
// pipe and never closes the first.
TEST(RunCommand, LargeOutputsOnBothStreamsDoNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written at the same time.
    auto r = sh("head -c 1048576 /dev/zero & head -c 1048576 /dev/zero >&2; wait");
    ASSERT_TRUE(r.ok()) << r.error->Text();
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(RunCommand, DeadlineKillsTheChild) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    // exec puts sleep in the shell's place, so the process killed is the one that sleeps. The text
    // printed before the kill must still be in the result.
    auto r = sh("echo started; exec sleep 30", ctx);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "signal: killed");
    // The text tells how the child died, while Is finds the reason, the deadline, in the same
    // error.
    EXPECT_TRUE(Is(*r.error, ErrDeadlineExceeded()));
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.out, "started\n");
}

TEST(RunCommand, CancelKillsTheChild) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel function is copied into the thread under a name of its own; the thread is joined
    // before the assertions, any of which could leave the test while it was still running.
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(30ms);
        c();
    });
    auto r = sh("exec sleep 30", ctx);
    t.join();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), "signal: killed");
    EXPECT_TRUE(Is(*r.error, ErrCanceled()));
}

TEST(RunCommand, EndedContextStartsNothing) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    TempDir dir;
    auto r = sh("touch " + dir.Path().string() + "/ran", ctx);
    ASSERT_TRUE(r.error);
    // With nothing started there is no signal to report, so the error is the context's own and not
    // one wrapped around it.
    EXPECT_TRUE(r.error->SameAs(ErrCanceled()));
    EXPECT_FALSE(fs::exists(dir.Path().string() + "/ran"));
}

TEST(RunCommand, AGrandchildHoldingThePipesDoesNotHoldTheCall) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);  // a safety net only
    // The background sleep inherits the output pipes and keeps them open after the shell has
    // exited. Waiting for end of file would take three seconds; that the deadline has not passed
    // shows only that the call ended well within 20.
    auto r = sh("sleep 3 & echo parent done", ctx);
    ASSERT_TRUE(r.ok()) << r.error->Text();
    EXPECT_EQ(r.out, "parent done\n");
    EXPECT_FALSE(ctx.Done());
}

TEST(RunCommand, SignalTexts) {
    auto term = sh("kill -TERM $$");
    ASSERT_TRUE(term.error);
    EXPECT_EQ(term.error->Text(), "signal: terminated");
    // A signal from elsewhere must not look like a cancelled context.
    EXPECT_FALSE(Is(*term.error, ErrCanceled()));
    EXPECT_EQ(SignalName(SIGHUP), "hangup");
    EXPECT_EQ(SignalName(SIGKILL), "killed");
    EXPECT_EQ(SignalName(SIGSEGV), "segmentation fault");
    EXPECT_EQ(SignalName(99), "signal 99");
}

TEST(RunCommand, ChildGetsDefaultSignalHandling) {
    // The service ignores SIGPIPE; a child writing into a closed pipe must still die of it, as usual.
    struct sigaction ign {
    }, old{};
    // An ignored signal stays ignored across exec, unlike a handler, so the child has to be given
    // the default back explicitly.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    auto pipe = sh("grep SigIgn /proc/self/status");
    // Restored before the assertion, so that a failure doesn't leave SIGPIPE ignored for later
    // tests.
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(pipe.ok());
    // SigIgn is a hex mask; SIGPIPE (13) is bit 12 = 0x1000.
    auto mask = std::stoull(pipe.out.substr(pipe.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x1000, 0u) << pipe.out;
}

TEST(RunCommand, StartFailures) {
    auto missing = RunCommand(Context::Background(), Command{{"/usr/sbin/sv-nonexistent", "x"}, "", std::nullopt});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->Text(), "fork/exec /usr/sbin/sv-nonexistent: no such file or directory");
    EXPECT_TRUE(IsNotExist(*missing.error));
    EXPECT_EQ(missing.exitCode, -1);

    TempDir dir;
    // Written without an execute bit, so the file is found but can't be run, a different error
    // from a missing one.
    std::string notExec = dir.Put("script", "#!/bin/sh\necho hi\n");
    auto denied = RunCommand(Context::Background(), Command{{notExec}, "", std::nullopt});
    ASSERT_TRUE(denied.error);
    EXPECT_EQ(denied.error->Text(), "fork/exec " + notExec + ": permission denied");

    // A name without a slash is searched for in PATH, and failing that has a message of its own,
    // with no fork/exec in it.
    auto bare = RunCommand(Context::Background(), Command{{"sv-no-such-program-anywhere"}, "", std::nullopt});
    ASSERT_TRUE(bare.error);
    EXPECT_EQ(bare.error->Text(), R"(exec: "sv-no-such-program-anywhere": executable file not found in $PATH)");

    // An empty argument list has no program to name and must end in an error.
    auto none = RunCommand(Context::Background(), Command{});
    ASSERT_TRUE(none.error);
}

TEST(RunCommand, BareNamesAreLookedUpInPath) {
    auto r = RunCommand(Context::Background(), Command{{"echo", "found"}, "", std::nullopt});
    ASSERT_TRUE(r.ok()) << r.error->Text();
    EXPECT_EQ(r.out, "found\n");
}

// The given list replaces the environment instead of adding to it: HOME is gone, so nothing
// follows the colon.
TEST(RunCommand, OwnEnvironment) {
    auto r = RunCommand(Context::Background(),
                        Command{{"/bin/sh", "-c", "echo \"$SV_X:$HOME\""}, "", std::vector<std::string>{"SV_X=1"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, "1:\n");
}

TEST(RunCommand, DescriptorsDoNotLeakIntoTheChild) {
    int fds[2];
    // These two descriptors would survive an exec, so they raise the count unless RunCommand
    // closes them in the child.
    ASSERT_EQ(pipe(fds), 0);  // not close-on-exec on purpose
    auto r = sh("ls /proc/self/fd | wc -l");
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(r.ok());
    // 0, 1, 2 and the descriptor ls itself opens for the listing.
    EXPECT_LE(std::stoi(r.out), 4) << r.out;
}

}  // namespace
}  // namespace sv::base
