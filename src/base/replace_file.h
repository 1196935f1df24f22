#pragma once
// Rewrites an existing file all at once, for files that other programs read at any moment: the new content goes
// into a temporary file beside it, which is synced, given the original's mode and owner, and renamed over it.
// Readers see the old content or the new one, never a part of either, and a failed rewrite leaves the original as
// it was. A symbolic link stays a link: the file it points to is replaced.
//
//   auto f = base::FileReplacer::Open(path);  // the file must exist and be writable; it is never created
//   if (!f) return Fail(...);                  // "open /x: no such file or directory"
//   if (auto st = f->Replace(text); !st) ...   // "write /dir/.x.tmpAbc123: file too large"; no temporary file left
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::base {

class FileReplacer {
public:
    // Checks that the file exists and may be written (it is opened for writing, without truncation, and closed
    // again) and notes its mode, its owner and the file that the path finally names.
    [[nodiscard]] static Result<FileReplacer> Open(std::string_view path);

    // The whole new content. Errors name the failed operation and the file it was run on.
    [[nodiscard]] Status Replace(std::string_view data) const;

    // The file that is replaced (links resolved).
    const std::string& Target() const { return target_; }

private:
    FileReplacer() = default;

    std::string target_;
    mode_t mode_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace sv::base
