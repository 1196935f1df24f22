/*
 * Asks the kernel for a socket peer's process, user and group ids, turning a failed call into an
 * errno error.
 */
#include "helpers/peer_cred.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.h"

namespace sv::helpers {

base::Result<PeerCred> GetPeerCred(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::Fail(base::Errno(errno));
    return PeerCred{cred.pid, cred.uid, cred.gid};
}

}  // namespace sv::helpers
