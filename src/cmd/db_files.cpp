/*
 * Compares the two database paths as text first and then by file identity, so that two names of
 * one file are caught too.
 */
#include "cmd/db_files.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "db/db.h"

namespace sv::cmd {

base::Status CheckDistinctDatabases(const config::StorageConfig& storage) {
    const std::string q = db::QuarantineDBPath(storage);
    const std::string am = db::AMDBPath(storage);
    bool same = !q.empty() && q == am;
    struct stat qs = {};
    struct stat ams = {};
    // stat follows symbolic links, so a link and its target match; while either file does not
    // exist, only the text comparison counts.
    if (!same && ::stat(q.c_str(), &qs) == 0 && ::stat(am.c_str(), &ams) == 0) {
        same = qs.st_dev == ams.st_dev && qs.st_ino == ams.st_ino;
    }
    if (!same) return base::Ok();
    return base::Fail(base::Errorf(
        "Storage.QuarantineIndexName {} and Storage.ActivityMonitorIndexName {} name the same database file {}",
        base::Quote(storage.QuarantineIndexName), base::Quote(storage.ActivityMonitorIndexName), q));
}

}  // namespace sv::cmd
