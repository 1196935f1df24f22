#pragma once
// The start-up check of the two database files named by the Storage section.
#include "base/error.h"
#include "config/config.h"

namespace sv::cmd {

// Fails when Storage.QuarantineIndexName and Storage.ActivityMonitorIndexName name one file (the same cleaned path,
// or two existing paths of one file): each database would wait for the other's lock until its busy timeout.
[[nodiscard]] base::Status CheckDistinctDatabases(const config::StorageConfig& storage);

}  // namespace sv::cmd
