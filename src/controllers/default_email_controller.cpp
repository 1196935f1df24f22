#include "controllers/default_email_controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "activitymonitor/incr_spam.h"
#include "base/file.h"
#include "base/file_mode.h"
#include "base/json/reader.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/trusted_dir.h"
#include "base/unique_fd.h"
#include "controllers/message_parser.h"
#include "db/db.h"
#include "helpers/paths.h"
#include "models/uuid.h"
#include "protocol/stream.h"
#include "sentry/sentry.h"

namespace sv::controllers {

namespace {

using protocol::CType;
namespace zmodels = activitymonitor::zavozedi::models;

constexpr auto kIncrSpamTimeout = std::chrono::seconds(30);

constexpr std::string_view kSpoolAdvice =
    "give the storage root a parent directory of its own, for example /var/lib/sv-quarantine/quarantine";
constexpr size_t kForeignNamesShown = 5;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A message id as saves name it: 8-4-4-4-12 lower-case hex digits.
bool isMessageID(std::string_view name) {
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : !isHex(name[i])) return false;
    }
    return true;
}

// "emailctrl" and the digits of a temporary name.
bool isTempName(std::string_view name) {
    constexpr std::string_view prefix = "emailctrl";
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 10) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What saves leave in the spool: a regular file under a temporary name while the message streams in, then under
// the message id until the commit. Nothing else is the service's.
bool isLeftover(int dirFd, const char* name) {
    if (!isTempName(name) && !isMessageID(name)) return false;
    struct stat st {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names in the spool, "." and ".." left out.
base::Result<std::vector<std::string>> spoolEntries(int dirFd, const std::string& spool) {
    base::UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return base::Fail(base::PathError("open", spool, errno));
    DIR* d = ::fdopendir(copy.get());
    if (d == nullptr) return base::Fail(base::PathError("open", spool, errno));
    copy.release();
    ::rewinddir(d);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return base::Fail(base::PathError("readdirent", spool, err));
    return names;
}

using base::TempFile;

// The default ControllerDeps::link: a file without a name through its /proc link (which needs no privilege), else
// AT_EMPTY_PATH; a named spool file by its name.
int linkInto(int fd, const std::string& from, int dirFd, const std::string& name) {
    if (!from.empty()) return ::linkat(AT_FDCWD, from.c_str(), dirFd, name.c_str(), 0);
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH);
}

// The directory name in the one open on parentFd, made (0700 exactly) when missing; a link there is not followed.
base::Result<base::UniqueFd> subdir(int parentFd, const std::string& name, const std::string& path) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    base::UniqueFd fd(::openat(parentFd, name.c_str(), kFlags));
    if (fd) return fd;
    if (errno != ENOENT) return base::Fail(base::PathError("open", path, errno));
    const bool made = ::mkdirat(parentFd, name.c_str(), base::kPrivateDirMode) == 0;
    // Made meanwhile by another save: it is the service's as well.
    if (!made && errno != EEXIST) return base::Fail(base::PathError("mkdir", path, errno));
    fd.reset(::openat(parentFd, name.c_str(), kFlags));
    if (!fd) return base::Fail(base::PathError("open", path, errno));
    // The umask may have taken bits away.
    if (made && ::fchmod(fd.get(), base::kPrivateDirMode) != 0)
        return base::Fail(base::PathError("chmod", path, errno));
    return fd;
}

std::string deviceText(dev_t dev) { return fmt::format("{}:{}", major(dev), minor(dev)); }

}  // namespace

// Saves stream into files without a name in the root where its file system has them (then the spool, which may lie
// on another file system, only holds the saves' marks); else into named spool files, which must then be moved within
// one file system.
base::Status chooseSaveFiles(DefaultEmailController& ctrl, const std::string& root, const std::string& spool) {
    base::UniqueFd probe(ctrl.deps_.openTmpFile(ctrl.rootFd_.get()));
    ctrl.unnamedFiles_ = static_cast<bool>(probe);
    if (ctrl.unnamedFiles_) return base::Ok();
    const int err = errno;
    struct stat r = {};
    struct stat s = {};
    if (::stat(root.c_str(), &r) != 0) return base::Fail(base::PathError("stat", root, errno));
    if (::stat(spool.c_str(), &s) != 0) return base::Fail(base::PathError("stat", spool, errno));
    if (r.st_dev == s.st_dev) return base::Ok();
    return base::Fail(base::Errorf(
        "storage root {} (file system {}) and its spool {} (file system {}) are on different file systems, and the "
        "root's has no files without a name to save into (open with O_TMPFILE: {}): mount the disk at the root's "
        "parent directory, so that the spool is on it too",
        base::AbsolutePath(root), deviceText(r.st_dev), base::AbsolutePath(spool), deviceText(s.st_dev),
        base::ErrnoText(err)));
}

namespace {

// Closes the file of a save and removes its spool name, when it has one, on every way out. Such a file reaches the
// tree as a second link, so the spool name stays ours to the end (a rename into the tree clears it).
class TempFileGuard {
public:
    explicit TempFileGuard(TempFile f) : f_(std::move(f)) {}
    ~TempFileGuard() { Release(); }
    TempFile& File() { return f_; }
    // The descriptor is the caller's now; Release still removes the spool name.
    base::UniqueFd TakeFd() { return base::UniqueFd(std::exchange(f_.fd, -1)); }
    void Release() {
        if (f_.fd >= 0) ::close(f_.fd);
        f_.fd = -1;
        if (!f_.path.empty()) ::unlink(f_.path.c_str());
        f_.path.clear();
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    int fd() const { return f_.fd; }
    const std::string& path() const { return f_.path; }

private:
    TempFile f_;
};

// A save that died after its file reached the tree but before its commit left the file there without rows. Every
// save marks itself in the spool, by an entry named by the message id, before its file reaches the tree and until
// after its commit (whatever the file system: the mark is a file of its own, not a link to the message): those are
// looked up here, before the spool is emptied, and a tree file of such an id without rows is removed.
void dropFilesOfUnfinishedSaves(const std::string& spool, const std::string& root, const ControllerDeps& deps,
                                const log::Logger& logger) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        auto path = helpers::BuildFilePath(root, id);
        if (!isMessageID(id) || !path) continue;
        struct stat mark = {};
        struct stat placed = {};
        if (::lstat(it->path().c_str(), &mark) != 0 || !S_ISREG(mark.st_mode)) continue;
        if (::lstat(path->c_str(), &placed) != 0 || !S_ISREG(placed.st_mode)) continue;
        auto stored = deps.isStored(id);
        if (!stored) {
            logger.Error("failed to check the file of an unfinished save",
                         {log::String("path", *path), log::Err(stored.error())});
            continue;
        }
        if (*stored) continue;
        if (::unlink(path->c_str()) != 0) {
            logger.Error("failed to remove the file of an unfinished save",
                         {log::String("path", *path), log::Err(base::PathError("remove", *path, errno))});
            continue;
        }
        logger.Warn("removed the file of an unfinished save", {log::String("path", *path)});
    }
}

// The spool as the service found it: refused unless every entry is a leftover of its own saves; then those go.
// The directory itself, and its mode, stay as they are.
base::Status emptySpoolOfLeftovers(const std::string& spool, const std::string& root, const ControllerDeps& deps,
                                   const log::Logger& logger) {
    base::UniqueFd dir(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        if (err == ENOTDIR) {
            return base::Fail(
                base::Errorf("spool {} is not a directory, and it is not the service's: {}", spool, kSpoolAdvice));
        }
        return base::Fail(base::Wrap(base::PathError("open", spool, err), "failed to remove {} dir", spool));
    }
    SV_ASSIGN_OR_RETURN(auto names, spoolEntries(dir.get(), spool));
    std::vector<std::string> foreign;
    for (const auto& n : names) {
        if (!isLeftover(dir.get(), n.c_str())) foreign.push_back(n);
    }
    if (!foreign.empty()) {
        std::sort(foreign.begin(), foreign.end());
        const std::string more =
            foreign.size() > kForeignNamesShown ? fmt::format(" and {} more", foreign.size() - kForeignNamesShown) : "";
        foreign.resize(std::min(foreign.size(), kForeignNamesShown));
        return base::Fail(
            base::Errorf("spool directory {} holds files the service did not make ({}{}), so it is not "
                         "emptied: {}",
                         spool, fmt::join(foreign, ", "), more, kSpoolAdvice));
    }

    dropFilesOfUnfinishedSaves(spool, root, deps, logger);
    int64_t removed = 0;
    for (const auto& n : names) {
        // Looked at again: only a leftover goes, whatever came meanwhile.
        if (!isLeftover(dir.get(), n.c_str())) continue;
        if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno;
            return base::Fail(
                base::Wrap(base::PathError("unlinkat", spool + "/" + n, err), "failed to remove {} dir", spool));
        }
        ++removed;
    }
    if (removed > 0) {
        logger.Info("removed the leftovers of unfinished saves from the spool",
                    {log::String("path", spool), log::Int("count", removed)});
    }
    return base::Ok();
}

// The JSON forms of the stream's attachment and script containers.
struct attachmentJSON {
    std::string ContentType;
    std::string FileName;
    int64_t Size = 0;
};
void ReadJSON(base::json::Reader& r, attachmentJSON& v) {
    r.Field("content_type", v.ContentType).Field("file_name", v.FileName).Field("size", v.Size);
}

struct scriptHeaderJSON {
    std::string Raw;
    std::string Domain;
    std::string Path;
};
void ReadJSON(base::json::Reader& r, scriptHeaderJSON& v) {
    r.Field("raw", v.Raw).Field("domain", v.Domain).Field("path", v.Path);
}

base::Result<std::string> readWholeFile(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        auto cause = base::PathError("open", path, errno);
        return base::Fail(base::Wrap(cause, "failed to open file {}", path));
    }
    auto text = base::ReadAll(fd.get(), path);
    if (!text) return base::Fail(base::Wrap(text.error(), "failed to read file {}", path));
    return text;
}

}  // namespace

const base::Error& ErrNothingToRelease() {
    static const base::Error e("nothing to release, check the ids");
    return e;
}

const base::Error& ErrReleaseBlocked() {
    static const base::Error e("release blocked due to limit exceeded");
    return e;
}

std::string SpoolDirFor(std::string_view root) {
    size_t slash = root.rfind('/');
    std::string parent =
        base::CleanPath(slash == std::string_view::npos ? std::string_view{} : root.substr(0, slash + 1));
    return base::JoinPath({parent, "spool"});
}

base::Result<base::UniqueFd> LockSpool(const std::string& root) {
    const std::string spool = SpoolDirFor(root);
    if (base::CleanPath(spool) == base::CleanPath(root)) return base::UniqueFd();
    base::UniqueFd dir(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == ENOENT) {
        if (auto st = base::MkdirAll(spool, base::kPrivateDirMode, spool); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to creat dir tree {}", spool));
        }
        dir.reset(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir) {
        const int err = errno;
        if (err == ENOTDIR) return base::UniqueFd();
        return base::Fail(base::Wrap(base::PathError("open", spool, err), "failed to lock spool {}", spool));
    }
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            return base::Fail(
                base::Errorf("spool directory {} is in use by another service (storage roots with one "
                             "parent share their spool): {}",
                             spool, kSpoolAdvice));
        }
        return base::Fail(base::Wrap(base::PathError("flock", spool, err), "failed to lock spool {}", spool));
    }
    return dir;
}

DefaultEmailController::DefaultEmailController(std::string rootDir, std::string spoolDir, ControllerDeps deps)
    : rootDir_(std::move(rootDir)),
      spoolDir_(std::move(spoolDir)),
      logger_(log::Instance().With({log::String("component", "EmailController")})),
      deps_(std::move(deps)),
      randomizer_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {}

base::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailController(const std::string& root,
                                                                                bool emptySpool,
                                                                                const std::string& eximPath) {
    return NewDefaultEmailControllerWith(root, emptySpool, {}, eximPath);
}

base::Result<std::shared_ptr<DefaultEmailController>> NewDefaultEmailControllerWith(const std::string& root,
                                                                                    bool emptySpool,
                                                                                    ControllerDeps deps,
                                                                                    const std::string& eximPath) {
    const std::string spool = SpoolDirFor(root);
    // Emptying a spool that is the root itself would wipe every held message and both databases.
    if (base::CleanPath(spool) == base::CleanPath(root)) {
        return base::Fail(base::Errorf("storage root {} is its own spool directory", root));
    }
    if (!deps.rspamd) deps.rspamd = rspamd::NewClient();
    if (!deps.exim) deps.exim = exim::NewClient(eximPath);
    if (!deps.incrSpam) deps.incrSpam = activitymonitor::IncrSpam;
    if (!deps.removeEmail) {
        deps.removeEmail = [root](const models::Email& e) {
            return models::DeleteEmails(std::span<const models::Email>(&e, 1), root);
        };
    }
    if (!deps.sleep) deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!deps.http) deps.http = std::make_shared<base::HttpClient>();
    if (!deps.openTmpFile) {
        deps.openTmpFile = [](int dirFd) {
            return ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, base::kPrivateFileMode);
        };
    }
    if (!deps.link) deps.link = linkInto;
    if (!deps.isStored) {
        deps.isStored = [](const std::string& id) -> base::Result<bool> {
            int64_t n = 0;
            SV_TRY(db::QuarantineDB().Get(base::Context::Background(), "SELECT count(*) FROM eh WHERE email_id = ?",
                                          {id}, n));
            return n > 0;
        };
    }

    auto ctrl = std::make_shared<DefaultEmailController>(root, spool, std::move(deps));

    // The tree and the spool are the service's alone; the directories above them may be shared.
    if (auto st = base::MkdirAll(root, base::kPrivateDirMode, root); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to creat dir tree {}", root));
    }
    // A spool that is missing is made; one that exists is used as it is, and emptied only of the saves' own files.
    struct stat found {};
    const bool spoolExists = ::lstat(spool.c_str(), &found) == 0;
    if (emptySpool && spoolExists) SV_TRY(emptySpoolOfLeftovers(spool, root, ctrl->deps_, ctrl->logger_));
    if (auto st = base::MkdirAll(spool, base::kPrivateDirMode, spool); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to creat dir tree {}", spool));
    }
    ctrl->rootFd_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!ctrl->rootFd_) {
        return base::Fail(base::Wrap(base::PathError("open", root, errno), "failed to open storage root {}", root));
    }
    SV_TRY(chooseSaveFiles(*ctrl, root, spool));
    ctrl->logger_.Info("EmailController initialized", {log::String("path", root)});
    return ctrl;
}

void DefaultEmailController::SetExim(std::shared_ptr<const exim::Client> client) {
    base::MutexLock lock(eximMu_);
    deps_.exim = std::move(client);
}

base::Result<base::TempFile> DefaultEmailController::newSaveFile() const {
    if (!unnamedFiles_) return base::CreateTemp(spoolDir_, "emailctrl");
    const int fd = deps_.openTmpFile(rootFd_.get());
    if (fd < 0) return base::Fail(base::PathError("open", rootDir_, errno));
    return base::TempFile{.fd = fd, .path = ""};
}

base::Result<DefaultEmailController::MessageDir> DefaultEmailController::makeMessageDir(const std::string& id) const {
    auto dir = helpers::BuildDirPath(rootDir_, id);
    if (!dir) return base::Fail(base::Errorf("failed to build path: {}", dir.error()));
    const std::string first = base::JoinPath({rootDir_, id.substr(0, 2)});
    auto top = subdir(rootFd_.get(), id.substr(0, 2), first);
    if (!top) return base::Fail(base::Wrap(top.error(), "failed to creat dir tree for path {}", *dir));
    auto fd = subdir(top->get(), id.substr(2, 2), *dir);
    if (!fd) return base::Fail(base::Wrap(fd.error(), "failed to creat dir tree for path {}", *dir));
    return MessageDir{.path = std::move(*dir), .fd = std::move(*fd)};
}

base::Status DefaultEmailController::placeFile(base::TempFile& file, const MessageDir& dir,
                                               const std::string& id) const {
    const std::string dst = dir.path + "/" + id;
    // The file this save wrote, by its descriptor or by its name in the service's own spool.
    if (deps_.link(file.fd, file.path, dir.fd.get(), id) == 0) return base::Ok();
    const int linkErr = errno;
    const std::string from = file.path.empty() ? fmt::format("/proc/self/fd/{}", file.fd) : file.path;
    if (file.path.empty() || (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != EMLINK)) {
        auto cause = base::LinkError("link", from, dst, linkErr);
        return base::Fail(base::Wrap(cause, "failed to move file to {} directory", dir.path));
    }
    // A file system without hard links: the save's mark in the spool still stands for it until the commit.
    if (::renameat(AT_FDCWD, file.path.c_str(), dir.fd.get(), id.c_str()) != 0) {
        auto cause = base::LinkError("rename", file.path, dst, errno);
        return base::Fail(base::Wrap(cause, "failed to move file to {} directory", dir.path));
    }
    file.path.clear();
    return base::Ok();
}

base::Status DefaultEmailController::Save(base::Reader& stream) {
    auto tmp = newSaveFile();
    if (!tmp) return base::Fail(base::Wrap(tmp.error(), "failed to create temp file"));
    TempFileGuard file(std::move(*tmp));

    models::Email email;
    email.ID = models::NewUUID();
    email.ReceivedDate = static_cast<int64_t>(std::time(nullptr));

    auto s = protocol::NewStreamWithLogger(log::Instance());
    const protocol::ContainersSet required = protocol::NewContainersSet(CType::EmailMessage, CType::EmailDirection);
    const protocol::ContainersSet optional = protocol::NewContainersSet(
        CType::RemoteClientHostname, CType::RemoteClientIP, CType::SMTPRecipients, CType::SMTPMailFrom, CType::SMTPAuth,
        CType::SMTPHelo, CType::RspamdUID, CType::EmailSubject, CType::AttachmentInfo, CType::SenderScriptInfo,
        CType::SenderObject, CType::ClassificationReason);
    base::FdWriter dst(file.fd(), file.path().empty() ? rootDir_ : file.path());
    if (auto st = s.FillFrom(stream, required, optional, &dst); !st) return st;

    email.Direction = s.GetSingleContainerValue(CType::EmailDirection);
    email.Sender = s.GetSingleContainerValue(CType::SMTPMailFrom);
    email.SmtpAuth = s.GetSingleContainerValue(CType::SMTPAuth);
    email.SmtpHelo = s.GetSingleContainerValue(CType::SMTPHelo);
    email.RemoteClientHostname = s.GetSingleContainerValue(CType::RemoteClientHostname);
    email.RemoteClientIP = s.GetSingleContainerValue(CType::RemoteClientIP);
    email.AccountName = s.GetSingleContainerValue(CType::RspamdUID);
    email.Subject = s.GetSingleContainerValue(CType::EmailSubject);
    email.SizeBytes = s.EmailMessageSize;

    const std::string& reasons = s.GetSingleContainerValue(CType::ClassificationReason);
    email.Reasons = reasons.empty() ? std::vector<std::string>{"not provided"} : base::Split(reasons, ',');

    email.Recipients = s.GetMultipleContainerValue(CType::SMTPRecipients);
    if (email.Recipients.empty()) email.Recipients = {"not provided"};

    for (const auto& payload : s.GetMultipleContainerValue(CType::AttachmentInfo)) {
        attachmentJSON a;
        if (auto st = base::json::Unmarshal(payload, a); !st) {
            logger_.Warn("error unmarshalling attachment payload",
                         {log::String("payload", payload), log::Err(st.error())});
            continue;
        }
        models::Attachment att{.ContentType = a.ContentType, .FileName = a.FileName, .Size = a.Size};
        if (att.Empty()) continue;
        email.Attachments.push_back(std::move(att));
    }

    if (const auto& script = s.GetSingleContainerValue(CType::SenderScriptInfo); !script.empty()) {
        scriptHeaderJSON h;
        if (auto st = base::json::Unmarshal(script, h); !st) {
            logger_.Warn("error unmarshalling script header", {log::Err(st.error())});
        }
        email.ScriptHeader = {.Raw = h.Raw, .Domain = h.Domain, .Path = h.Path};
    }

    std::optional<zmodels::ZavozediReq> request;
    if (const auto& so = s.GetSingleContainerValue(CType::SenderObject); !so.empty()) {
        std::optional<zmodels::ZavozediReq> decoded;
        if (auto st = base::json::Unmarshal(so, decoded); !st) {
            logger_.Warn("error sender object type", {log::Err(st.error())});
        } else if (!decoded || decoded->Accounts.empty()) {
            logger_.Warn("malformed request, no AccountName provided");
        } else {
            request = std::move(decoded);
        }
    }

    // The whole move runs here, before the save queues for the database: the save's mark in the spool (an entry
    // named by the id, so that a restart can tell a save that died before its commit), the message directory and the
    // link into the tree. A stalled directory lookup or inode update then holds up this store alone, not the group
    // that shares its commit and every store queued behind it. The operation answers for a failure of these steps in
    // its place; a file placed for rows that do not commit is removed below, and one left by a save killed before its
    // commit at the next start. The mark goes only after either.
    const std::string mark = spoolDir_ + "/" + email.ID;
    bool marked = false;
    std::optional<MessageDir> placed;
    const base::Status prepared = [&]() -> base::Status {
        base::UniqueFd m(
            ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::kPrivateFileMode));
        if (!m) {
            auto cause = base::PathError("open", mark, errno);
            return base::Fail(base::Wrap(cause, "failed to move file to {} directory", spoolDir_));
        }
        marked = true;
        SV_ASSIGN_OR_RETURN(MessageDir dir, makeMessageDir(email.ID));
        SV_TRY(placeFile(file.File(), dir, email.ID));
        placed = std::move(dir);
        return base::Ok();
    }();
    models::OperationDoer move([&]() -> base::Status { return prepared; });
    auto saved = email.Save({&move});
    if (saved && deps_.writeback) (void)deps_.writeback->Hand(file.TakeFd(), email.SizeBytes);
    file.Release();
    if (!saved && placed && ::unlinkat(placed->fd.get(), email.ID.c_str(), 0) != 0 && errno != ENOENT) {
        // The rows are gone with the transaction; a file without them would never be cleaned. The mark stays, so
        // the next start removes it.
        const std::string path = placed->path + "/" + email.ID;
        logger_.Error("failed to remove email file of a failed save",
                      {log::String("path", path), log::Err(base::PathError("remove", path, errno))});
    } else if (marked) {
        ::unlink(mark.c_str());
    }
    if (auto st = std::move(saved); !st) return base::Fail(base::Wrap(st.error(), "save email transaction failed"));
    logger_.Debug("data has been saved", {log::String("emailID", email.ID)});

    if (!request) {
        logger_.Warn("no SenderObjectType container provided or parsing failed");
        return base::Ok();
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kIncrSpamTimeout);
    if (auto st = deps_.incrSpam(ctx, *request); !st) {
        logger_.Error("failed to increment spam", {log::Err(st.error())});
        sentry::CaptureExceptionWithFingerprint(ctx, {"save"}, st.error(), {sentry::ContextBasedModifier});
    }
    cancel();
    return base::Ok();
}

base::Status DefaultEmailController::Delete(std::string_view id, std::string_view accountName, bool isRoot) {
    models::Email email;
    email.ID = std::string(id);
    if (!isRoot) email.AccountName = std::string(accountName);
    if (auto st = models::DeleteEmails(std::span<const models::Email>(&email, 1), rootDir_); !st) {
        return base::Fail(base::Wrap(st.error(), "delete transaction failed"));
    }
    return base::Ok();
}

base::Result<EmailContent> DefaultEmailController::GetMessage(std::string_view id, bool withRaw) {
    auto path = helpers::BuildFilePath(rootDir_, id);
    if (!path) return base::Fail(path.error());
    base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        auto cause = base::PathError("open", *path, errno);
        return base::Fail(base::Wrap(cause, "failed to open file {}", *path));
    }

    base::FdReader r(fd.get(), *path);
    MessageReader msg(r, withRaw);
    auto headers = msg.ReadHeader();
    if (!headers) {
        return base::Fail(base::Wrap(headers.error(), "failed to interpret email body"));
    }
    auto body = msg.ReadBody();
    if (!body) return base::Fail(base::Wrap(body.error(), "failed to read body into buffer"));

    EmailContent out;
    out.Headers = std::move(*headers);
    out.Body = std::move(*body);
    if (withRaw) out.RawContent = msg.Raw();
    return out;
}

base::Result<std::string> DefaultEmailController::GetRawMessage(std::string_view id) const {
    auto path = helpers::BuildFilePath(rootDir_, id);
    if (!path) return base::Fail(path.error());
    return readWholeFile(*path);
}

}  // namespace sv::controllers
