#pragma once
// The credentials of the process at the other end of a Unix-domain socket, as they were when it connected.
#include <sys/types.h>

#include <cstdint>

#include "base/error.h"

namespace sv::helpers {

struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// SO_PEERCRED of the socket fd; the error is the errno's text ("bad file descriptor"). The descriptor is left as
// it was.
base::Result<PeerCred> GetPeerCred(int fd);

}  // namespace sv::helpers
