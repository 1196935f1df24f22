#include "cmd/trusted_paths.h"

#include <unistd.h>

#include "base/path.h"
#include "base/trusted_dir.h"
#include "controllers/default_email_controller.h"

namespace sv::cmd {

base::Status CheckTrustedStorage(const config::StorageConfig& storage) {
    // Others may not even add names to the two: a directory of theirs among the message directories, or a name of
    // theirs in the spool, would be theirs to swap.
    SV_TRY(base::CheckTrustedDir("storage root", storage.RootDir, ::geteuid(), /*stickyItself=*/false));
    return base::CheckTrustedDir("spool", controllers::SpoolDirFor(base::AbsolutePath(storage.RootDir)), ::geteuid(),
                                 /*stickyItself=*/false);
}

base::Status CheckTrustedSocketDir(const std::string& socketPath) {
    return base::CheckTrustedDir("socket directory", base::ParentDir(base::AbsolutePath(socketPath)), ::geteuid());
}

}  // namespace sv::cmd
