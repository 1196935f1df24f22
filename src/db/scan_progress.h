#pragma once
// How far the statement a thread runs has read, for the start's long work: a migration that fills a kept table
// with one INSERT … SELECT over a large table shows no progress from outside the statement.
//
// While a ScanProgress lives, every statement its thread runs through Exec reports to it the rows its full scans
// (a table or an index read from end to end, as a fill reads its source) have stepped through so far, and, counted
// when the statement starts, the rows of the tables those scans read. Any thread may read them (Now); only the
// thread that made it calls Start, Tick and Stop.
//
//   ScanProgress scan;                      // the thread that runs the statements
//   tx->Exec(ctx, text);
//   auto now = scan.Now();                  // another thread: {scanning, rows, total}
#include <cstdint>

#include "base/thread_annotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sv::db {

class ScanProgress {
public:
    struct Snapshot {
        bool scanning = false;  // a statement with a full scan runs now
        int64_t rows = 0;       // the rows its full scans have stepped through
        int64_t total = -1;     // the rows of what they read: -1 when not known (nested scans, a partial index)
                                // or read more than once (a scan inside a trigger)
    };

    ScanProgress();
    ~ScanProgress();
    ScanProgress(const ScanProgress&) = delete;
    ScanProgress& operator=(const ScanProgress&) = delete;

    Snapshot Now() const;

    // This thread's, or null. The connection layer tells it of each statement (Start before its first step, Stop
    // after its last) and, from SQLite's progress handler, of the steps between (Tick).
    static ScanProgress* Active();
    void Start(sqlite3* h, sqlite3_stmt* s);
    void Tick();
    void Stop();

private:
    ScanProgress* previous_;
    sqlite3_stmt* stmt_ = nullptr;  // the running statement and its count before it: this thread's alone
    int64_t base_ = 0;
    int64_t loops_ = 0;       // its full-scan loops
    mutable base::Mutex mu_;  // a Snapshot's fields belong to one statement
    Snapshot now_ GUARDED_BY(mu_);
};

}  // namespace sv::db
