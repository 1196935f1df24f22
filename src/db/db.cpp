#include "db/db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "base/file_mode.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "config/fields.h"
#include "db/creates_file.h"
#include "log/log.h"
#include "log/mode_warning.h"

namespace sv::db {

namespace {

// Above this version the quarantine database no longer holds activity-monitor tables to move.
constexpr int64_t kLastVersionWithAMTables = 21;

struct Holder {
    // Spelt out: clang 14 (the fuzz build) has no aggregate initialisation from parentheses.
    Holder(DB q, DB a) : quarantine(std::move(q)), am(std::move(a)) {}

    DB quarantine;
    DB am;
    std::atomic<bool> closed{false};

    void close() {
        if (closed.exchange(true)) return;
        auto lg = log::Instance();
        auto q = quarantine.Close();
        lg.Info("quarantine DB connection has been closed", q ? log::Fields{} : log::Fields{log::Err(q.error())});
        auto a = am.Close();
        lg.Info("activity monitor DB connection has been closed", a ? log::Fields{} : log::Fields{log::Err(a.error())});
    }
};

// Holders are never freed: the accessors hand out references that may outlive a later Init.
// Init runs under gInitMu; the accessors of every thread read gCurrent alone.
base::Mutex gInitMu;
std::atomic<Holder*> gCurrent{nullptr};
std::vector<std::unique_ptr<Holder>>& allHolders() REQUIRES(gInitMu) {
    static auto* v = new std::vector<std::unique_ptr<Holder>>;
    return *v;
}

DB& closedHandle() {
    static auto* db = new DB(DB::Closed());
    return *db;
}

// The database file and SQLite's files beside it are the service's alone. SQLite makes -wal, -shm and -journal
// with the main file's mode, so a missing main file is made here, private, before SQLite would make it 0644.
base::Status prepareFiles(const std::string& path, std::string_view suffix) {
    for (const char* ext : {"", "-wal", "-shm", "-journal"}) {
        const std::string p = path + ext;
        auto old = base::TightenFileMode(p);
        if (!old) return base::Fail(base::Wrap(old.error(), "failed to restrict db file {}", p));
        if (*old) {
            log::WarnModeTightened(log::Instance(), p, **old);
        }
    }
    if (!CreatesFile(suffix)) return base::Ok();
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, base::kPrivateFileMode));
    // There already, or not to be made here: the open that follows tells.
    if (!fd) return base::Ok();
    // The umask may have taken bits away.
    if (::fchmod(fd.get(), base::kPrivateFileMode) != 0) {
        auto cause = base::PathError("chmod", path, errno);
        return base::Fail(base::Wrap(cause, "failed to create db file {}", path));
    }
    return base::Ok();
}

std::string storageJSON(const config::StorageConfig& s) {
    base::json::Value v = base::json::Value::object();
    config::ForEachField(s, [&](const char* name, const auto& member) { v[name] = member; });
    auto text = base::json::EncodeSpaced(v);
    return text ? *text : "{}";
}

void applyConnCountConfig(Holder& h, const config::StorageConfig& s) {
    for (DB* db : {&h.quarantine, &h.am}) {
        db->SetMaxOpenConns(s.MaxConnections >= 1 ? static_cast<int>(std::min<int64_t>(s.MaxConnections, 1 << 20)) : 1);
        if (s.MaxIdleConnections > 0) {
            db->SetMaxIdleConns(static_cast<int>(std::min<int64_t>(s.MaxIdleConnections, 1 << 20)));
        }
    }
}

void logInfo(Holder& h) {
    std::string version;
    auto st = h.quarantine.Get(base::Context::Background(), "select sqlite_version()", {}, version);
    log::Fields f{log::String("sqlite3Version", st ? version : "")};
    if (!st) f.push_back(log::Err(st.error()));
    log::Instance().Info("db connected", std::move(f));
}

// The cleaner gives a database's free pages back in short incremental-vacuum steps, which needs the database in
// incremental auto-vacuum. One that is not (every database made before) is converted here, by one VACUUM before
// the service takes any work; a conversion that fails (no room for the copy, say) leaves the file as it was.
void useIncrementalVacuum(DB& db, const std::string& path) {
    const auto ctx = base::Context::Background();
    int64_t mode = 0, pages = 0;
    if (!db.Get(ctx, "PRAGMA auto_vacuum", {}, mode) || mode == 2) return;
    (void)db.Get(ctx, "PRAGMA page_count", {}, pages);
    auto lg = log::Instance();
    lg.Info("converting database to incremental vacuum", {log::String("path", path), log::Int("pages", pages)});
    const auto start = std::chrono::steady_clock::now();
    const TempOnDisk onDisk(db);  // VACUUM's copy of the file
    const ProgressLines progress(lg, "converting database to incremental vacuum", {log::String("path", path)});
    auto r = db.Exec(ctx, "PRAGMA auto_vacuum = INCREMENTAL");
    if (r) r = db.Exec(ctx, "VACUUM");
    if (!r) {
        lg.Warn("failed to convert database to incremental vacuum", {log::String("path", path), log::Err(r.error())});
        return;
    }
    lg.Info("database converted to incremental vacuum",
            {log::String("path", path), log::Duration("took", std::chrono::steady_clock::now() - start)});
}

base::Result<std::unique_ptr<Holder>> openHolder(const config::StorageConfig& s, const MigrationSet& amSet,
                                                 const MigrationSet& qSet) {
    const std::string qPath = QuarantineDBPath(s);
    const std::string amPath = AMDBPath(s);
    if (qPath.empty() || amPath.empty()) {
        return base::Fail(base::Error("init database failed: DataSource can't be empty"));
    }
    for (const std::string* p : {&qPath, &amPath}) {
        if (auto st = base::MkdirAll(base::ParentDir(*p), base::kPrivateDirMode, s.RootDir); !st) {
            return base::Fail(base::Wrap(st.error(), "failed to create dir for db file {}", *p));
        }
    }

    SV_TRY(prepareFiles(amPath, s.ActivityMonitorConnSuffix));
    auto am = DB::Open(amPath, s.ActivityMonitorConnSuffix);
    if (!am) {
        return base::Fail(base::Wrap(am.error(), "error opening sql connection for '{}'", amPath));
    }
    // From here on a failure closes what is open.
    auto closeAll = [](DB* a, DB* b) {
        if (a) (void)a->Close();
        if (b) (void)b->Close();
    };
    if (auto st = Migrate(*am, amSet); !st) {
        closeAll(&*am, nullptr);
        return base::Fail(base::Wrap(st.error(), "migrations for {} failed", "am"));
    }

    if (auto st = prepareFiles(qPath, s.QuarantineConnSuffix); !st) {
        closeAll(&*am, nullptr);
        return base::Fail(st.error());
    }
    auto q = DB::Open(qPath, s.QuarantineConnSuffix);
    if (!q) {
        closeAll(&*am, nullptr);
        return base::Fail(base::Wrap(q.error(), "error opening sql connection for '{}'", qPath));
    }
    // An ATTACH holds for the connection that runs it only: the migrations must run on that one connection.
    q->SetMaxOpenConns(1);

    const int64_t v = QuarantineVersion(*q);
    const bool attach = v <= kLastVersionWithAMTables;
    const auto ctx = base::Context::Background();
    if (!attach) {
        log::Instance().Info("skip attaching AM DB");
    } else if (auto r = q->Exec(ctx, "ATTACH DATABASE ? AS amDB", {amPath}); !r) {
        closeAll(&*am, &*q);
        return base::Fail(base::Wrap(r.error(), "failed to attach activity monitor db"));
    }
    if (auto st = Migrate(*q, qSet); !st) {
        closeAll(&*am, &*q);
        return base::Fail(base::Wrap(st.error(), "migration for {} failed", "quarantine"));
    }
    if (attach) {
        if (auto r = q->Exec(ctx, "DETACH DATABASE amDB"); !r) {
            closeAll(&*am, &*q);
            return base::Fail(base::Wrap(r.error(), "failed to detach activity monitor db"));
        }
    }

    // Only the quarantine index: converting the activity-monitor database at start left verdicts beside a
    // concurrent writer failing with "interrupted"; its daily optimisation keeps the small-file rule.
    useIncrementalVacuum(*q, qPath);
    auto h = std::make_unique<Holder>(std::move(*q), std::move(*am));
    applyConnCountConfig(*h, s);
    logInfo(*h);
    return h;
}

}  // namespace

std::string QuarantineDBPath(const config::StorageConfig& s) {
    return base::JoinPath({s.RootDir, s.QuarantineIndexName});
}

std::string AMDBPath(const config::StorageConfig& s) { return base::JoinPath({s.RootDir, s.ActivityMonitorIndexName}); }

base::Status Init(const config::StorageConfig& storage) {
    return Init(storage, EmbeddedMigrations("am"), EmbeddedMigrations("quarantine"));
}

base::Status Init(const config::StorageConfig& storage, const MigrationSet& am, const MigrationSet& quarantine) {
    base::MutexLock lock(gInitMu);
    log::Instance().Info("init db", {log::Raw("config", storageJSON(storage))});
    if (Holder* old = gCurrent.exchange(nullptr)) old->close();
    SV_ASSIGN_OR_RETURN(auto h, openHolder(storage, am, quarantine));
    gCurrent.store(h.get(), std::memory_order_release);
    allHolders().push_back(std::move(h));
    return base::Ok();
}

DB& QuarantineDB() {
    Holder* h = gCurrent.load(std::memory_order_acquire);
    return h ? h->quarantine : closedHandle();
}

DB& AMDB() {
    Holder* h = gCurrent.load(std::memory_order_acquire);
    return h ? h->am : closedHandle();
}

void Close() {
    if (Holder* h = gCurrent.load(std::memory_order_acquire)) h->close();
}

bool IsClosed() {
    Holder* h = gCurrent.load(std::memory_order_acquire);
    return !h || h->closed.load();
}

void LogRowsAffected(const ExecResult* result, std::string_view tableName, std::string_view operation) {
    if (!result || config::Instance().Logger.Level != "debug") return;
    log::Instance().Debug("operation result", {log::String("operation", std::string(operation)),
                                               log::Int("rowsAffected", result->rowsAffected),
                                               log::String("tableName", std::string(tableName))});
}

void LogRowsAffected(const base::Result<ExecResult>& result, std::string_view tableName, std::string_view operation) {
    LogRowsAffected(result ? &*result : nullptr, tableName, operation);
}

}  // namespace sv::db
