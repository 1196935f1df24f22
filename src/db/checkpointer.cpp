#include "db/internal/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace sv::db::internal {

std::shared_ptr<Checkpointer> Checkpointer::Start(const ConnOptions& o, int boundPages,
                                                  std::chrono::milliseconds tick) {
    auto cp = std::shared_ptr<Checkpointer>(new Checkpointer());
    cp->boundPages_ = boundPages;
    cp->tick_ = tick;
    cp->nearFrom_ = boundPages - std::min(kNearBoundPages, boundPages / 2);
    const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(o.uri.c_str(), &cp->h_, flags, nullptr) != SQLITE_OK ||
        sqlite3_exec(cp->h_, ("PRAGMA synchronous = " + o.synchronous).c_str(), nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        return nullptr;
    }
    if (const char* path = sqlite3_db_filename(cp->h_, "main"); path && *path)
        cp->walPath_ = std::string(path) + "-wal";
    cp->thread_ = std::thread([raw = cp.get()] { raw->run(); });
    return cp;
}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Watch(sqlite3* h) { sqlite3_wal_hook(h, &Checkpointer::onCommit, this); }

void Checkpointer::Stop() {
    {
        base::MutexLock lock(mu_);
        stop_ = true;
    }
    cv_.notify_one();
    endedCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (h_) sqlite3_close_v2(h_);
    h_ = nullptr;
}

int Checkpointer::onCommit(void* self, sqlite3* h, const char* name, int pages) {
    if (pages < kPages) {
        if (std::string_view(name) == "main")
            static_cast<Checkpointer*>(self)->walPages_.store(pages, std::memory_order_relaxed);
        return SQLITE_OK;
    }
    // An attached file (the migrations' amDB) keeps the checkpoint in the commit, as SQLite's own hook does.
    if (std::string_view(name) != "main") {
        (void)sqlite3_wal_checkpoint(h, name);
        return SQLITE_OK;
    }
    auto* cp = static_cast<Checkpointer*>(self);
    cp->walPages_.store(pages, std::memory_order_relaxed);
    if (pages >= cp->boundPages_) {
        // The thread is not asked: beside this writer its checkpoint would not finish either. While the thread's
        // last one still runs this commit goes on, and a later one checkpoints.
        if (cp->running_.try_lock()) {
            base::MutexLock running(cp->running_, std::adopt_lock);
            (void)sqlite3_wal_checkpoint_v2(h, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }
    {
        base::MutexLock lock(cp->mu_);
        // Every kPages new frames, as SQLite's own checkpoint runs once the WAL starts again after it. The WAL does
        // not start again while a checkpoint runs beside the commits, and a signal at every commit past kPages made
        // the thread copy each commit's few pages alone: two fsyncs a commit for one client. Near the bound every
        // kNearPages: the commit at the bound (every store waits for it) copies what came since the thread's last
        // checkpoint began, and beside a spam wave's commits the thread's checkpoints then follow each other, each
        // shorter than the one before (at half its rate 300-800 frames left there instead of 1000-2000).
        const int step = pages >= cp->nearFrom_ ? kNearPages : kPages;
        if (pages >= cp->signalledAt_ && pages - cp->signalledAt_ < step) return SQLITE_OK;
        cp->signalledAt_ = pages;
        cp->pending_ = true;
    }
    cp->cv_.notify_one();
    return SQLITE_OK;
}

void Checkpointer::run() {
    base::MutexLock lock(mu_);
    for (;;) {
        const bool asked = lock.WaitFor(cv_, tick_, [this]() REQUIRES(mu_) { return pending_ || stop_; });
        if (stop_) return;
        if (!asked) {
            lock.Unlock();
            giveBackDisk();
            lock.Lock();
            continue;
        }
        pending_ = false;
        ++begun_;
        lock.Unlock();
        {
            base::MutexLock running(running_);
            const int rc = sqlite3_wal_checkpoint_v2(h_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            runs_.fetch_add(1, std::memory_order_relaxed);
            // No truncation here: an asked checkpoint runs beside writers, which the truncation would hold.
            if (rc == SQLITE_OK) syncDatabase();
        }
        lock.Lock();
        ++ended_;
        endedCv_.notify_all();
    }
}

bool Checkpointer::CatchUp(const base::Context& ctx, int pages) {
    if (walPages_.load(std::memory_order_relaxed) < pages) return false;
    // Registered before mu_ is taken (it runs at once when ctx has ended) and let go after it is released.
    const base::DoneCallback wake = ctx.OnDone([this] {
        base::MutexLock lock(mu_);
        endedCv_.notify_all();
    });
    base::MutexLock lock(mu_);
    if (stop_) return false;
    const uint64_t need = begun_ + 1;
    pending_ = true;
    cv_.notify_one();
    lock.Wait(endedCv_, [&]() REQUIRES(mu_) { return ended_ >= need || stop_ || ctx.Done(); });
    return true;
}

int64_t Checkpointer::walBytes() const {
    std::error_code ec;
    const auto n = walPath_.empty() ? 0 : std::filesystem::file_size(walPath_, ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

// A quiet tick: the rest copied beside the writers, then the file truncated.
void Checkpointer::giveBackDisk() {
    if (walBytes() <= kWalKeepBytes) return;
    base::MutexLock running(running_);
    int log = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(h_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    runs_.fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_OK) return;
    syncDatabase();
    truncateIfLarge(log, copied);
}

// After a PASSIVE checkpoint that left at most kNearPages frames, a file above kWalKeepBytes is truncated. The
// TRUNCATE checkpoint takes the write lock before it copies and syncs: a few more PASSIVE ones first copy what came
// meanwhile beside the writers, and it runs only when they left nothing, so the stores wait for the truncation alone
// (a frame written in between is copied under the lock). A writer or a reader in the WAL makes it give up at once.
void Checkpointer::truncateIfLarge(int log, int copied) {
    if (log < 0 || copied < 0 || log - copied > kNearPages || walBytes() <= kWalKeepBytes) return;
    for (int i = 0; i < 3 && log != copied; ++i) {
        if (sqlite3_wal_checkpoint_v2(h_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) != SQLITE_OK) return;
        runs_.fetch_add(1, std::memory_order_relaxed);
        syncDatabase();
    }
    if (log != copied) return;
    if (sqlite3_wal_checkpoint_v2(h_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
        truncations_.fetch_add(1, std::memory_order_relaxed);
    }
}

// A checkpoint beside a writer syncs the WAL but not the database file (SQLite syncs it only when no commit came
// while it copied), so the pages it copied stayed dirty until the commit at the bound synced them all at once:
// there every store waited for a second of checkpointed pages to reach the disk. Synced here, on this thread, that
// commit finds few.
void Checkpointer::syncDatabase() {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(h_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || f == nullptr ||
        f->pMethods == nullptr) {
        return;
    }
    (void)f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
}

}  // namespace sv::db::internal
