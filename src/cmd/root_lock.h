#pragma once
// One service per storage root: `run` holds an exclusive lock on <root>/.lock for as long as it lives.
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace sv::cmd {

// Another service holds the lock of the storage root.
const base::Error& ErrRootInUse();

// The lock file of a storage root.
std::string RootLockPath(const std::string& root);

// Makes the root when missing (0700), then takes the lock on <root>/.lock (made 0600) without waiting and writes
// this process's pid into it; the lock lasts while the result is open. Another holder fails with ErrRootInUse, the
// lock file's path and the holder's pid ("/r/.lock is locked by pid 12: one service per storage root").
[[nodiscard]] base::Result<base::UniqueFd> LockStorageRoot(const std::string& root);

}  // namespace sv::cmd
