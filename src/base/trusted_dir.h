#pragma once
// Directories the service keeps its own files under: no other user may be able to rename them, or anything above
// them, and put his own in their place.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base {

// dir from the working directory when relative, cleaned, a trailing "/" kept: what a relative path in a log line
// stands for.
std::string AbsolutePath(std::string_view dir);

// Checks dir and every directory above it, up to "/": each must be owned by root or by uid, and not writable by
// group or others unless sticky (as /tmp). A link among them is followed only when the link itself is owned so, and
// then every directory of where it leads is checked the same way. What does not exist yet is left out: the caller
// makes it under a directory that passed, and checks again. `what` names the path in the error ("storage root"):
// "storage root /home/u/q is under directory /home/u, owned by uid 1000 with mode 0755, which another user could
// replace: ..." with the fix. With stickyItself clear, dir itself may not be writable by others even when sticky:
// in a tree the service keeps, a name someone else made (a directory of his own among the message directories) is
// already his way in.
[[nodiscard]] Status CheckTrustedDir(std::string_view what, std::string_view dir, uid_t uid, bool stickyItself = true);

}  // namespace sv::base
