/*
 * Checks how a user provider turns a connected descriptor into the name of the user at its other
 * end. The socket tests open real descriptors, hand them to socketUserProvider and compare the
 * name or the error text. UnixListener supplies peers with other user ids by forking children that
 * change their id before they connect, which needs root. The remaining tests cover the lookup by
 * uid, the mock and the instance shared by the process.
 */
#include "users/user_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/unique_fd.h"
#include "log/capture.h"

namespace sv::users {
namespace {

using base::UniqueFd;

std::string nameOf(uid_t uid) {
    passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : "";
}

// A listening Unix socket in a directory every user can reach.
struct UnixListener {
    // Members are initialised in declaration order, so dir must stay ahead of path, which is built
    // from it.
    testing::TempDir dir;
    std::string path = dir.File("api.sock");
    UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

    UnixListener() {
        ::chmod(dir.Path().c_str(), 0777);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying one byte less than the zeroed array holds keeps the path terminated whatever its
        // length.
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        // Fatal gtest assertions return from the function and cannot be used in a constructor, so
        // a failed bind ends the process.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        ::chmod(path.c_str(), 0777);
        ::listen(fd.get(), 4);
    }

    // Accepts one connection made by a child process running as uid.
    UniqueFd AcceptFrom(uid_t uid) {
        // Empties the stdio buffers so that the child does not start with a copy of pending
        // output.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            // The group changes first, because after setuid has given up root the process may no
            // longer change it. The uid doubles as the group id.
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
            char b;
            (void)::read(c, &b, 1);  // until the server is done with the connection
            ::_exit(0);
        }
        // Blocks until the child's connect has been queued. The child then waits in read, so it is
        // still there while the test looks up its user.
        UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        children.push_back(pid);
        return conn;
    }

    // Forked by AcceptFrom; the destructor kills and reaps them so that none outlives the test or
    // stays a zombie.
    std::vector<pid_t> children;
    ~UnixListener() {
        for (pid_t p : children) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
};

std::string lookupText(const UserProvider& p, int fd) {
    auto r = p.LookupUser(fd);
    return r ? "user " + *r : r.error().Text();
}

TEST(UserProviderTest, PeerOfAUnixSocketIsItsUser) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    socketUserProvider p;
    // This process made both ends of the pair, so the peer is its own effective user.
    EXPECT_EQ(lookupText(p, a.get()), "user " + nameOf(::geteuid()));
    // The connection is left as it was: still open, still blocking, still usable.
    EXPECT_EQ(::fcntl(a.get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(::write(a.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(b.get(), &c, 1), 1);
}

TEST(UserProviderTest, PeersOfOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
    if (::getpwuid(4242) != nullptr) GTEST_SKIP() << "uid 4242 exists on this host";
    UnixListener l;
    socketUserProvider p;
    auto root = l.AcceptFrom(0);
    EXPECT_EQ(lookupText(p, root.get()), "user root");
    // getpwnam answers in static storage that a later lookup may overwrite, so pw_uid is read
    // before the provider runs.
    if (passwd* nobody = ::getpwnam("nobody")) {
        auto conn = l.AcceptFrom(nobody->pw_uid);
        EXPECT_EQ(lookupText(p, conn.get()), "user nobody");
    }
    auto unknown = l.AcceptFrom(4242);
    auto r = p.LookupUser(unknown.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to get user by uid 4242: user: unknown userid 4242");
}

TEST(UserProviderTest, OtherConnectionsAreTheWrongType) {
    socketUserProvider p;
    // TCP over loopback.
    UniqueFd lst(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
    // into a for the connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lst.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lst.get(), reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(lst.get(), 1);
    UniqueFd cli(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listen queue before accept is called, so one
    // thread can play both ends.
    ASSERT_EQ(::connect(cli.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    UniqueFd srv(::accept4(lst.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A Unix datagram socket and a pipe.
    int dg[2], pp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, dg), 0);
    ASSERT_EQ(::pipe2(pp, O_CLOEXEC), 0);
    UniqueFd d0(dg[0]), d1(dg[1]), p0(pp[0]), p1(pp[1]);

    for (int fd : {srv.get(), d0.get(), p0.get(), kNoConnection}) {
        auto r = p.LookupUser(fd);
        ASSERT_FALSE(r) << fd;
        EXPECT_TRUE(r.error().SameAs(ErrWrongConnectionType()));
        EXPECT_EQ(r.error().Text(), "wrong connection type");
    }
}

TEST(UserProviderTest, ClosedDescriptorAndFailedLookup) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd b(sv[1]);
    ::close(sv[0]);
    socketUserProvider p;
    // Nothing may open a descriptor between the close and this lookup: the kernel reuses the
    // lowest free number, and sv[0] would then name a live file.
    EXPECT_EQ(lookupText(p, sv[0]), "error getting File descriptor - bad file descriptor");

    int sv2[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
    UniqueFd c(sv2[0]), d(sv2[1]);
    // The userid 0 in this text is fixed, while the wrapper names the peer's uid. For uid 1000 the
    // result reads "failed to get user by uid 1000: user: lookup userid 0: no such device".
    const base::Error down("user: lookup userid 0: no such device");
    socketUserProvider failing([&](uid_t) -> base::Result<std::string> { return base::Fail(down); });
    auto r = failing.LookupUser(c.get());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to get user by uid " + std::to_string(::geteuid()) + ": " + down.Text());
    EXPECT_TRUE(r.error().Is(down));
}

TEST(UserProviderTest, LookupUsername) {
    EXPECT_EQ(*LookupUsername(0), "root");
    if (::getpwuid(4242) == nullptr) {
        EXPECT_EQ(LookupUsername(4242).error().Text(), "user: unknown userid 4242");
    }
}

TEST(UserProviderTest, MockAnswersRootForAnything) {
    mockUserProvider p;
    EXPECT_EQ(*p.LookupUser(kNoConnection), "root");
    EXPECT_EQ(*p.LookupUser(12345), "root");
}

TEST(UserProviderTest, OneProviderForTheProcess) {
    // Holding the first pointer keeps its object alive during the second call, so equal addresses
    // mean the same object.
    auto a = NewUserProvider();
    EXPECT_EQ(a.get(), NewUserProvider().get());
    // The substitutes are off in this build.
    EXPECT_EQ(a->LookupUser(kNoConnection).error().Text(), "wrong connection type");
}

}  // namespace
}  // namespace sv::users
