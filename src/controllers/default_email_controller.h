#pragma once
// The email controller: where held messages meet the file system, the MTA, the Ostrel node and the spam filter.
//
//   auto ctrl = controllers::NewDefaultEmailController("/var/lib/sv/quarantine", /*emptySpool=*/false);
//   auto results = (*ctrl)->BatchRelease("root", ids);
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "activitymonitor/zavozedi/models/zavozedi_req.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http_client.h"
#include "base/reader.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "base/writeback.h"
#include "controllers/email_controller.h"
#include "exim/client.h"
#include "log/log.h"
#include "models/email.h"
#include "rspamd/client.h"

namespace sv::controllers {

// The pieces of the controller that talk to the world; tests replace them to show a failing disk, database or peer.
struct ControllerDeps {
    std::shared_ptr<const rspamd::Client> rspamd;
    std::shared_ptr<const exim::Client> exim;
    // The spam count of a stored message.
    std::function<base::Status(const base::Context&, const activitymonitor::zavozedi::models::ZavozediReq&)> incrSpam;
    // Removes a released message (rows, usage and file under the storage root).
    std::function<base::Status(const models::Email&)> removeEmail;
    // The pause between two removal tries.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where the Ostrel copy goes.
    std::shared_ptr<const base::HttpClient> http;
    // Whether a message has its rows (checked at start for the files of saves that did not finish).
    std::function<base::Result<bool>(const std::string& id)> isStored;
    // Opens a new file without a name in the directory open on dirFd, as open(2) with O_TMPFILE: the descriptor, or
    // -1 with errno. Where the storage root's file system has none, saves stream into a named file of the spool.
    std::function<int(int dirFd)> openTmpFile;
    // Gives a saved file its name in the tree, as linkat(2): the file open on fd (from is its spool path, empty for a
    // file without a name) linked as name into the directory open on dirFd; -1 with errno on failure.
    std::function<int(int fd, const std::string& from, int dirFd, const std::string& name)> link;
    // Takes the file of each committed store and starts its writeback off the request's thread; none when absent.
    std::shared_ptr<base::WritebackStarter> writeback;
};

class DefaultEmailController final : public EmailController {
public:
    // Use NewDefaultEmailController: it checks the paths and prepares the directories.
    DefaultEmailController(std::string rootDir, std::string spoolDir, ControllerDeps deps);

    base::Result<std::vector<ReleaseResult>> BatchRelease(std::string_view doer,
                                                          const std::vector<std::string>& ids) override;
    base::Status Delete(std::string_view id, std::string_view accountName, bool isRoot) override;
    base::Result<EmailContent> GetMessage(std::string_view id, bool withRaw) override;
    base::Result<MessageStream> OpenMessage(std::string_view id, bool withRaw) override;
    base::Status Save(base::Reader& stream) override;

    void SetExim(std::shared_ptr<const exim::Client> client);
    // The whole stored file.
    [[nodiscard]] base::Result<std::string> GetRawMessage(std::string_view id) const;

    const std::string& RootDir() const { return rootDir_; }
    const std::string& SpoolDir() const { return spoolDir_; }

    // The released-by line: "X-Sorvan-Quarantine-Action: released by <doer>; <RFC 1123 local time>\n".
    static std::string buildReleasedHeader(std::string_view doer, std::chrono::system_clock::time_point now);
    // The version-2 stream posted to the Ostrel node: the record's envelope and the lines followed by the file.
    [[nodiscard]] static base::Result<std::string> buildPayloadForOstrel(const std::string& path,
                                                                         const std::vector<std::string>& lines,
                                                                         const models::Email& email);

private:
    friend base::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailControllerWith(
        const std::string& root, bool emptySpool, ControllerDeps deps, const std::string& eximPath);
    friend base::Status chooseSaveFiles(DefaultEmailController& ctrl, const std::string& root,
                                        const std::string& spool);

    struct MessageDir {
        std::string path;
        base::UniqueFd fd;
    };
    // The file a save streams into: one without a name in the root, or a named one in the spool.
    [[nodiscard]] base::Result<base::TempFile> newSaveFile() const;
    // The move of a stored file: its directory under the root (made when missing, never through a link), then the
    // file linked into it. A named spool file that had to be renamed there has its path cleared.
    [[nodiscard]] base::Result<MessageDir> makeMessageDir(const std::string& id) const;
    [[nodiscard]] base::Status placeFile(base::TempFile& file, const MessageDir& dir, const std::string& id) const;
    void releaseWorker(std::string_view doer, const std::vector<models::Email>& work, std::atomic<size_t>& next,
                       std::vector<ReleaseResult>& results, base::Mutex& resultsMu);
    [[nodiscard]] base::Status releaseEmail(std::string_view doer, const models::Email& email);
    [[nodiscard]] base::Status dumpEmail(const base::Context& ctx, std::string_view doer, const std::string& path,
                                         const models::Email& email) const;
    // True when the id was not yet in release (it is then claimed).
    bool claim(const std::string& id);
    void unclaim(const std::string& id);
    std::shared_ptr<base::Mutex> doerLock(const std::string& doer);
    std::chrono::milliseconds randomDelay();

    std::string rootDir_;
    std::string spoolDir_;
    // The tree's top, opened once at start: message directories are made and opened relative to it.
    base::UniqueFd rootFd_;
    // Whether saves stream into files without a name on the root's own file system (else into the spool).
    bool unnamedFiles_ = false;
    log::Logger logger_;
    ControllerDeps deps_;
    // The members above are set before the controller is shared. The connection threads call every public member
    // (a batch release also from its worker threads): `eximMu_` guards `deps_.exim`, which SetExim may replace
    // while they run; the rest of `deps_` never changes.
    mutable base::Mutex eximMu_;

    base::Mutex inProgressMu_;
    std::set<std::string> releaseInProgressIds_ GUARDED_BY(inProgressMu_);

    // Limited releases of one doer run one at a time, from reading the hourly count to recording the release.
    base::Mutex doerLocksMu_;
    std::map<std::string, std::shared_ptr<base::Mutex>> doerLocks_ GUARDED_BY(doerLocksMu_);

    base::Mutex randomizerMu_;
    std::mt19937_64 randomizer_ GUARDED_BY(randomizerMu_);
};

// The spool of a storage root: "spool" beside it (a root ending in "/" is its own parent).
std::string SpoolDirFor(std::string_view root);

// The service's claim on the spool of a storage root while the result lives: an exclusive lock on the directory
// (made when missing). Storage roots under one parent share a spool; a second service there is refused. A spool
// that is no directory is left to the controller to refuse.
[[nodiscard]] base::Result<base::UniqueFd> LockSpool(const std::string& root);

// Builds the controller with the real peers (the spam-filter client of the process, the MTA at eximPath) and
// prepares its directories: the root and the spool are created when missing. With emptySpool set, an existing spool
// must hold nothing but the leftovers of the service's own saves (else the start is refused and nothing removed);
// those are removed, the directory and its mode stay. A root that is its own spool is refused before the disk is
// touched.
[[nodiscard]] base::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailController(
    const std::string& root, bool emptySpool, const std::string& eximPath = exim::kEximPath);
// The same with given peers; the empty members of deps get their real forms.
[[nodiscard]] base::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailControllerWith(
    const std::string& root, bool emptySpool, ControllerDeps deps, const std::string& eximPath = exim::kEximPath);

}  // namespace sv::controllers
