/*
 * Checks how a process ends through Exit: the hooks added with AtExit run from last to first,
 * buffered output is flushed, and the given code becomes the exit status. Exit doesn't return, so
 * each such test runs it in a child process and judges the child by its status and output.
 */
#include "base/panic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace sv::base {
namespace {

TEST(ExitDeathTest, RunsHooksLastFirstFlushesAndExitsWithTheCode) {
    EXPECT_EXIT(
        {
            AtExit([] { std::fputs("first-added\n", stderr); });
            AtExit([] { std::fputs("last-added\n", stderr); });
            Exit(7);
        },
        ::testing::ExitedWithCode(7), "last-added\nfirst-added\n");
}

TEST(ExitDeathTest, FlushesStandardOutput) {
    // The child's standard output goes into a pipe we read afterwards.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        // Full buffering keeps the text in the child's memory, so it reaches the pipe only if Exit
        // flushes.
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::fputs("still in the buffer", stdout);
        Exit(0);
    }
    // While the parent holds a write end, a read from an empty pipe would wait forever instead of
    // returning 0.
    close(fds[1]);
    char buf[64] = {0};
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "still in the buffer");
}

// The throwing hook was added last and so runs first; "ran" after its message proves that the loop
// went on.
TEST(ExitDeathTest, AFailingHookDoesNotStopTheOthers) {
    EXPECT_EXIT(
        {
            AtExit([] { std::fputs("ran\n", stderr); });
            AtExit([] { throw std::runtime_error("hook broke"); });
            Exit(3);
        },
        ::testing::ExitedWithCode(3), "hook broke(.|\n)*ran");
}

// The second hook runs first and its code 5 replaces 4; the hook still waiting must print nothing.
TEST(ExitDeathTest, ExitFromAHookEndsAtOnce) {
    EXPECT_EXIT(
        {
            AtExit([] { std::fputs("never\n", stderr); });
            AtExit([] { Exit(5); });
            Exit(4);
        },
        ::testing::ExitedWithCode(5), "^$");
}

TEST(ExitDeathTest, RunningThreadsDoNotBlockTheExit) {
    EXPECT_EXIT(
        {
            std::thread([] {
                for (;;) pause();
            }).detach();
            Exit(2);
        },
        ::testing::ExitedWithCode(2), "");
}

TEST(Panic, IsAnException) {
    try {
        throw Panic("assertion failed");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "assertion failed");
    }
}

}  // namespace
}  // namespace sv::base
