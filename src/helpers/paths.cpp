#include "helpers/paths.h"

#include <algorithm>

#include "base/path.h"

namespace sv::helpers {

namespace {

// Only an identifier becomes a path: anything else (a "/" or ".." from a request or from the index) could name a file
// outside the tree.
base::Status checkHash(std::string_view hash) {
    if (!IsEmailID(hash)) {
        return base::Fail(base::Errorf("wrong hash '{}', should be size of {}", hash, kHashSize));
    }
    return base::Ok();
}

}  // namespace

base::Result<std::string> BuildDirPath(std::string_view root, std::string_view hash) {
    SV_TRY(checkHash(hash));
    return base::JoinPath({root, hash.substr(0, 2), hash.substr(2, 2)});
}

base::Result<std::string> BuildFilePath(std::string_view root, std::string_view hash) {
    SV_TRY(checkHash(hash));
    return base::JoinPath({root, hash.substr(0, 2), hash.substr(2, 2), hash});
}

bool SliceContainsString(const std::vector<std::string>& list, std::string_view s) {
    return std::ranges::find(list, s) != list.end();
}

}  // namespace sv::helpers
