#include "db/scan_progress.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sv::db {

namespace {

thread_local ScanProgress* tlsActive = nullptr;

constexpr int kFullScanStep = 1;  // an OP_Next's P5 that counts SQLITE_STMTSTATUS_FULLSCAN_STEP
constexpr int kP2IsRegister = 0x10;

// One statement on the raw handle: its single integer (or text) column, row by row.
template <typename Fn>
bool eachRow(sqlite3* h, const std::string& sql, const std::vector<std::string>& args, Fn fn) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        sqlite3_bind_text(s, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    bool ok = true;
    while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) ok = fn(s);
    sqlite3_finalize(s);
    return ok && rc == SQLITE_DONE;
}

std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}

// The rows of the b-tree at `root` of the schema `db` (0 main, 1 temp): its table's, unless it is a partial
// index. -1 when that cannot be told.
int64_t treeRows(sqlite3* h, int64_t root, int64_t db) {
    if (db != 0 && db != 1) return -1;
    const std::string schema = db == 0 ? "main" : "temp";
    std::string type, table, name;
    bool found = false;
    if (!eachRow(
            h, "SELECT type, tbl_name, name FROM " + schema + ".sqlite_schema WHERE rootpage = " + std::to_string(root),
            {},
            [&](sqlite3_stmt* s) {
                auto text = [&](int i) {
                    const auto* t = sqlite3_column_text(s, i);
                    return std::string(t ? reinterpret_cast<const char*>(t) : "");
                };
                type = text(0), table = text(1), name = text(2);
                found = true;
                return true;
            }) ||
        !found) {
        return -1;
    }
    bool partial = false;
    if (type == "index" && !eachRow(h, "SELECT partial FROM pragma_index_list(?, ?) WHERE name = ?",
                                    {table, schema, name}, [&](sqlite3_stmt* s) {
                                        partial = sqlite3_column_int64(s, 0) != 0;
                                        return true;
                                    })) {
        return -1;
    }
    if (partial) return -1;
    int64_t n = -1;
    if (!eachRow(h, "SELECT count(*) FROM " + schema + "." + quoted(table), {}, [&](sqlite3_stmt* s) {
            n = sqlite3_column_int64(s, 0);
            return true;
        })) {
        return -1;
    }
    return n;
}

struct Scan {
    int64_t from = 0, to = 0;  // the loop's body: its first instruction and its OP_Next
    int64_t root = 0, db = 0;
};

// Whether `s` has a full scan, and the rows its full-scan loops read when each loop runs once: no two of them nested
// (a loop inside another reads its table once per outer row). Two loops one after the other over one table (a
// UNION ALL of two selections of it) read it twice.
struct Plan {
    bool scanning = false;
    int64_t loops = 0;
    int64_t total = -1;
};

Plan plannedRows(sqlite3* h, sqlite3_stmt* s) {
    const char* sql = sqlite3_sql(s);
    if (!sql) return {};
    struct Open {
        int64_t root = 0, db = 0;
        bool known = false;
    };
    std::map<int64_t, Open> opens;  // by cursor, the last one opened before each instruction
    std::vector<Scan> scans;
    bool unknown = false;
    const bool listed = eachRow(h, std::string("EXPLAIN ") + sql, {}, [&](sqlite3_stmt* e) {
        const auto* op = reinterpret_cast<const char*>(sqlite3_column_text(e, 1));
        const std::string_view opcode = op ? op : "";
        const int64_t addr = sqlite3_column_int64(e, 0), p1 = sqlite3_column_int64(e, 2),
                      p2 = sqlite3_column_int64(e, 3), p3 = sqlite3_column_int64(e, 4), p5 = sqlite3_column_int64(e, 6);
        if (opcode == "OpenRead" || opcode == "OpenWrite") {
            opens[p1] = Open{p2, p3, (p5 & kP2IsRegister) == 0};
        } else if ((opcode == "Next" || opcode == "Prev") && p5 == kFullScanStep) {
            auto it = opens.find(p1);
            if (it == opens.end() || !it->second.known) {
                unknown = true;
            } else {
                scans.push_back({p2, addr, it->second.root, it->second.db});
            }
        }
        return true;
    });
    if (!listed) return {};
    Plan plan{unknown || !scans.empty(), static_cast<int64_t>(scans.size()), -1};
    if (!plan.scanning || unknown) return plan;
    for (const Scan& a : scans) {
        for (const Scan& b : scans) {
            if (&a != &b && a.from <= b.from && b.to <= a.to) return plan;
        }
    }
    std::map<std::pair<int64_t, int64_t>, int64_t> rows;  // each b-tree counted once, read by each of its loops
    int64_t total = 0;
    for (const Scan& sc : scans) {
        auto [it, fresh] = rows.try_emplace({sc.db, sc.root}, 0);
        if (fresh) it->second = treeRows(h, sc.root, sc.db);
        if (it->second < 0) return plan;
        total += it->second;
    }
    plan.total = total;
    return plan;
}

int64_t fullScanSteps(sqlite3_stmt* s) {
    return static_cast<uint32_t>(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0));
}

}  // namespace

ScanProgress::ScanProgress() : previous_(tlsActive) { tlsActive = this; }

ScanProgress::~ScanProgress() { tlsActive = previous_; }

ScanProgress* ScanProgress::Active() { return tlsActive; }

ScanProgress::Snapshot ScanProgress::Now() const {
    base::MutexLock lock(mu_);
    return now_;
}

void ScanProgress::Start(sqlite3* h, sqlite3_stmt* s) {
    stmt_ = nullptr;  // the statements that count are not the one to watch
    const Plan plan = plannedRows(h, s);
    base::MutexLock lock(mu_);
    now_ = Snapshot{plan.scanning, 0, plan.total};
    stmt_ = plan.scanning ? s : nullptr;
    loops_ = plan.loops;
    base_ = fullScanSteps(s);  // a cached statement keeps its counts over a reset
}

void ScanProgress::Tick() {
    if (!stmt_) return;
    // A loop counts the steps past its first row. A scan inside a trigger reads its table once per row of the
    // statement: more steps than the rows of what it reads, which are then no measure.
    const int64_t steps = fullScanSteps(stmt_) - base_;
    base::MutexLock lock(mu_);
    if (steps > now_.total) now_.total = -1;
    now_.rows = now_.total < 0 ? steps : std::min(steps + loops_, now_.total);
}

void ScanProgress::Stop() {
    base::MutexLock lock(mu_);
    stmt_ = nullptr;
    now_ = Snapshot{};
}

}  // namespace sv::db
