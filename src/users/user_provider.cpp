/*
 * Finds the login name of the process at the other end of a Unix-domain socket. socketUserProvider
 * checks the kind of descriptor, asks the kernel for the peer's credentials and turns the uid into
 * a name through a replaceable lookup function. mockUserProvider skips all this and answers root.
 * NewUserProvider picks one of the two on its first call and shares it from then on.
 */
#include "users/user_provider.h"

#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/once.h"
#include "base/os_error.h"
#include "helpers/peer_cred.h"
#include "log/log.h"
#include "pkg/mock.h"

namespace sv::users {

const base::Error& ErrWrongConnectionType() {
    static const base::Error e("wrong connection type");
    return e;
}

namespace {

// Whether fd is a Unix-domain stream socket; an error only when the descriptor itself is unusable.
base::Result<bool> isUnixStream(int fd) {
    // A missing connection is an ordinary "no", so the caller reports the wrong connection type
    // and not a descriptor error.
    if (fd < 0) return false;
    int domain = 0, type = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
        // A file or a pipe is merely the wrong kind of descriptor. Other failures, such as EBADF
        // for a closed one, are passed on as errors.
        if (errno == ENOTSOCK) return false;
        return base::Fail(base::Errno(errno));
    }
    // getsockopt writes the size it used back into len, so it is set again before the second call.
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return base::Fail(base::Errno(errno));
    return domain == AF_UNIX && type == SOCK_STREAM;
}

}  // namespace

base::Result<std::string> LookupUsername(uid_t uid) {
    std::vector<char> buf(1024);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // ERANGE means that the entry did not fit. The buffer doubles from 1024 bytes up to 1 MiB,
        // ten times at most; after that ERANGE falls through to the lookup error below.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // pw_name points into buf, which dies with this function, so the name is returned as a
        // copy.
        if (found != nullptr) return std::string(pw.pw_name);
        // glibc reports a missing entry as 0 (or one of these) with no result.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
            return base::Fail(base::Errorf("user: unknown userid {}", uid));
        }
        return base::Fail(base::Errorf("user: lookup userid {}: {}", uid, base::ErrnoText(rc)));
    }
}

base::Result<std::string> socketUserProvider::LookupUser(int connFd) const {
    auto unix = isUnixStream(connFd);
    if (!unix) return base::Fail(base::Wrapf(unix.error(), "error getting File descriptor - {}", unix.error()));
    if (!*unix) return base::Fail(ErrWrongConnectionType());

    // Asked only once the socket is known to be a Unix stream, as peer credentials have no meaning
    // for the other kinds refused above.
    auto cred = helpers::GetPeerCred(connFd);
    if (!cred) return base::Fail(base::Wrapf(cred.error(), "error getting PEERCRED - {}", cred.error()));

    const std::string uid = std::to_string(cred->uid);
    auto name = lookup_(cred->uid);
    if (!name) return base::Fail(base::Wrap(name.error(), "failed to get user by uid {}", uid));
    return name;
}

base::Result<std::string> mockUserProvider::LookupUser(int) const {
    log::Instance().Debug("define as root user", {log::String("component", "mockUserProvider")});
    return std::string("root");
}

std::shared_ptr<UserProvider> NewUserProvider() {
    static base::Once once;
    static std::shared_ptr<UserProvider> instance;
    // Runs once even when several threads make the first call together, so they all get the same
    // provider.
    once.Do([] {
        if (pkg::WithMock()) {
            log::Instance().Debug("initializing mock user provider");
            instance = std::make_shared<mockUserProvider>();
            return;
        }
        instance = std::make_shared<socketUserProvider>();
    });
    return instance;
}

}  // namespace sv::users
