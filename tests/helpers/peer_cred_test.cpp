/*
 * Checks the credentials read from the peer of a Unix socket, and the system's error text when the
 * descriptor is invalid or not a socket.
 */
#include "helpers/peer_cred.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/status.h"

namespace sv::helpers {
namespace {

TEST(GetPeerCred, ReadsThePeerOfAUnixSocket) {
    int fds[2];
    // Both ends of the pair belong to this process, so the peer's pid, uid and gid must equal its
    // own.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int flagsBefore = fcntl(fds[0], F_GETFL);
    auto cred = GetPeerCred(fds[0]);
    SV_ASSERT_OK(cred);
    EXPECT_EQ(cred->pid, getpid());
    EXPECT_EQ(cred->uid, getuid());
    EXPECT_EQ(cred->gid, getgid());
    // The descriptor is left as it was and still works.
    EXPECT_EQ(fcntl(fds[0], F_GETFL), flagsBefore);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(GetPeerCred, FailsWithTheSystemsReason) {
    auto bad = GetPeerCred(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "bad file descriptor");

    // A pipe end is a valid descriptor, so this failure is about the kind of descriptor, unlike
    // the one for -1.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    auto notSocket = GetPeerCred(pipefd[0]);
    ASSERT_FALSE(notSocket);
    EXPECT_EQ(notSocket.error().Text(), "socket operation on non-socket");
    close(pipefd[0]);
    close(pipefd[1]);
}

}  // namespace
}  // namespace sv::helpers
