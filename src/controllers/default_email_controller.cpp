#include "controllers/default_email_controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Closes the spool file and removes its spool name on every way out of a save. The file reaches the tree as a
// second link, so the spool name stays ours (and unique: it is the random name, then the message id) to the end.
class TempFileGuard {
public:
    explicit TempFileGuard(TempFile f) : f_(std::move(f)) {}
    ~TempFileGuard() { Release(); }
    // The spool name is now this one.
    void Renamed(std::string path) { f_.path = std::move(path); }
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

// A save that died after its file reached the tree but before its commit left the file there without rows. Such a
// save also left its spool entry, named by the message id and linked to the same file: those are looked up here,
// before the spool is emptied, and a tree file without rows is removed.
void dropFilesOfUnfinishedSaves(const std::string& spool, const std::string& root, const ControllerDeps& deps,
                                const log::Logger& logger) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        auto path = helpers::BuildFilePath(root, id);
        if (!isMessageID(id) || !path) continue;
        struct stat pending = {};
        struct stat placed = {};
        if (::lstat(it->path().c_str(), &pending) != 0 || ::lstat(path->c_str(), &placed) != 0) continue;
        if (pending.st_dev != placed.st_dev || pending.st_ino != placed.st_ino) continue;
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
    if (!deps.link) deps.link = ::link;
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
    ctrl->logger_.Info("EmailController initialized", {log::String("path", root)});
    return ctrl;
}

void DefaultEmailController::SetExim(std::shared_ptr<const exim::Client> client) {
    std::lock_guard lock(eximMu_);
    deps_.exim = std::move(client);
}

base::Result<std::string> DefaultEmailController::makeMessageDir(const std::string& id) const {
    auto dir = helpers::BuildDirPath(rootDir_, id);
    if (!dir) return base::Fail(base::Errorf("failed to build path: {}", dir.error()));
    if (auto st = base::MkdirAll(*dir, base::kPrivateDirMode, rootDir_); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to creat dir tree for path {}", *dir));
    }
    return dir;
}

base::Status DefaultEmailController::placeFile(const std::string& tmpPath, const std::string& dir,
                                               const std::string& id) const {
    const std::string dst = dir + "/" + id;
    // A link, not a rename: the spool entry must outlive the commit (see dropFilesOfUnfinishedSaves).
    if (deps_.link(tmpPath.c_str(), dst.c_str()) == 0) return base::Ok();
    const int linkErr = errno;
    if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != EMLINK) {
        auto cause = base::LinkError("link", tmpPath, dst, linkErr);
        return base::Fail(base::Wrap(cause, "failed to move file to {} directory", dir));
    }
    // A file system without hard links.
    if (::rename(tmpPath.c_str(), dst.c_str()) != 0) {
        auto cause = base::LinkError("rename", tmpPath, dst, errno);
        return base::Fail(base::Wrap(cause, "failed to move file to {} directory", dir));
    }
    return base::Ok();
}

base::Status DefaultEmailController::Save(base::Reader& stream) {
    auto tmp = base::CreateTemp(spoolDir_, "emailctrl");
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
    base::FdWriter dst(file.fd(), file.path());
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

    // The whole move runs here, before the save queues for the database: the spool name by id (so that a restart
    // can tell a save that died before its commit), the message directory and the link into the tree. A stalled
    // directory lookup or inode update then holds up this store alone, not the group that shares its commit and
    // every store queued behind it. The operation answers for a failure of these steps in its place; a file placed
    // for rows that do not commit is removed below, and one left by a save killed before its commit at the next start.
    const std::string pending = spoolDir_ + "/" + email.ID;
    bool moved = false;
    const base::Status prepared = [&]() -> base::Status {
        if (::rename(file.path().c_str(), pending.c_str()) != 0) {
            auto cause = base::LinkError("rename", file.path(), pending, errno);
            return base::Fail(base::Wrap(cause, "failed to move file to {} directory", spoolDir_));
        }
        file.Renamed(pending);
        SV_ASSIGN_OR_RETURN(const std::string dir, makeMessageDir(email.ID));
        SV_TRY(placeFile(pending, dir, email.ID));
        moved = true;
        return base::Ok();
    }();
    models::OperationDoer move([&]() -> base::Status { return prepared; });
    auto saved = email.Save({&move});
    if (saved && deps_.writeback) (void)deps_.writeback->Hand(file.TakeFd(), email.SizeBytes);
    file.Release();
    if (auto st = std::move(saved); !st) {
        if (moved) {
            // The rows are gone with the transaction; a file without them would never be cleaned.
            if (auto path = helpers::BuildFilePath(rootDir_, email.ID);
                path && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
                logger_.Error("failed to remove email file of a failed save",
                              {log::String("path", *path), log::Err(base::PathError("remove", *path, errno))});
            }
        }
        return base::Fail(base::Wrap(st.error(), "save email transaction failed"));
    }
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
