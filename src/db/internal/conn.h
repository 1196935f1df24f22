#pragma once
// One connection of a pool: the SQLite handle, its statement cache, and the interruption that the end of a call's
// context sets. Internal to db.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "db/scan_progress.h"

namespace sv::db::internal {

// SQLite's message for the handle's last failure; the result code's text when there is no handle.
base::Error sqliteError(sqlite3* h, int rc);

struct Conn {
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };

    sqlite3* h = nullptr;
    int busyTimeoutMs = 5000;
    // Set by a context that ended while a statement ran; the progress and busy handlers stop the statement.
    std::atomic<bool> interrupted{false};
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() { (void)CloseHandle(); }

    // Finalises the statements and closes the handle; SQLite's error when it refuses.
    base::Status CloseHandle() {
        if (!h) return base::Ok();
        for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
        cache.clear();
        base::Status st = base::Ok();
        if (int rc = sqlite3_close(h); rc != SQLITE_OK) {
            st = base::Fail(sqliteError(h, rc));
            sqlite3_close_v2(h);
        }
        h = nullptr;
        return st;
    }

    void Interrupt() {
        interrupted.store(true, std::memory_order_release);
        sqlite3_interrupt(h);
    }

    static int OnProgress(void* self) {
        if (auto* scan = ScanProgress::Active()) scan->Tick();
        return static_cast<Conn*>(self)->interrupted.load(std::memory_order_acquire) ? 1 : 0;
    }

    // SQLite's own back-off, cut short when the statement's context ends.
    static int OnBusy(void* self, int count) {
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        static constexpr int kN = sizeof(kDelays) / sizeof(kDelays[0]);
        auto* c = static_cast<Conn*>(self);
        if (c->interrupted.load(std::memory_order_acquire)) return 0;
        int delay = 0;
        int prior = 0;
        if (count < kN) {
            delay = kDelays[count];
            for (int i = 0; i < count; ++i) prior += kDelays[i];
        } else {
            delay = kDelays[kN - 1];
            for (int i = 0; i < kN; ++i) prior += kDelays[i];
            prior += (count - kN) * delay;
        }
        if (prior + delay > c->busyTimeoutMs) {
            delay = c->busyTimeoutMs - prior;
            if (delay <= 0) return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return c->interrupted.load(std::memory_order_acquire) ? 0 : 1;
    }
};

}  // namespace sv::db::internal
