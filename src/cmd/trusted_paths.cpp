#include "cmd/trusted_paths.h"

#include <unistd.h>

#include "base/path.h"
#include "base/trusted_dir.h"
#include "controllers/default_email_controller.h"

namespace sv::cmd {

base::Status CheckTrustedStorage(const config::StorageConfig& storage) {
    SV_TRY(base::CheckTrustedDir("storage root", storage.RootDir, ::geteuid()));
    return base::CheckTrustedDir("spool", controllers::SpoolDirFor(base::AbsolutePath(storage.RootDir)), ::geteuid());
}

base::Status CheckTrustedSocketDir(const std::string& socketPath) {
    return base::CheckTrustedDir("socket directory", base::ParentDir(base::AbsolutePath(socketPath)), ::geteuid());
}

}  // namespace sv::cmd
