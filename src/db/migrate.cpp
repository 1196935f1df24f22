/*
 * Brings a database up to the newest migration of a set and records each applied version in that
 * set's version table. Files compiled into the program are parsed once into sets ordered by
 * version; a run makes sure the version table exists, then applies each newer file together with
 * its version row in one transaction. Temporary data is kept on disk meanwhile, and a helper
 * thread logs progress during long files. For the quarantine set, two particular files that fail
 * because their change is already present are marked applied, and the run starts over a bounded
 * number of times.
 */
#include "db/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/duration.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "db/embedded.h"
#include "db/std_logger.h"
#include "log/log.h"

namespace sv::db {

namespace {

constexpr std::string_view kQuarantineSet = "quarantine";
constexpr std::string_view kQuarantineTable = "goose_db_version";

// The statements of the upgrade direction: the lines after "-- +goose Up" up to "-- +goose Down", or the whole
// text when the file carries no annotation. Annotation lines themselves are dropped.
std::string upSection(std::string_view text) {
    std::string out;
    bool annotated = false;
    bool inUp = false;
    size_t pos = 0;
    // A final newline leaves pos equal to the size, so one more empty line is read: "a\n" gives
    // "a", then "". Without a newline pos becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

        std::string_view t = base::TrimSpace(line);
        if (t.starts_with("--")) {
            std::string_view cmd = base::TrimSpace(t.substr(2));
            if (cmd.starts_with("+goose ")) {
                std::string_view what = base::TrimSpace(cmd.substr(7));
                if (what == "Up") {
                    annotated = true;
                    inUp = true;
                } else if (what == "Down") {
                    annotated = true;
                    inUp = false;
                }
                // Other goose annotations are dropped here as well, without changing which section
                // the loop is in.
                continue;
            }
        }
        // Until the first Up or Down marker every line is kept, so text above the marker stays in
        // the result too.
        if (!annotated || inUp) {
            out.append(line);
            out += '\n';
        }
    }
    if (!annotated) return std::string(text);
    return out;
}

// The innermost error: what SQLite said.
const base::Error& rootCause(const base::Error& e) {
    // The reference points into e's own chain of causes, so it must not outlive e.
    const base::Error* cur = &e;
    while (cur->Cause()) cur = cur->Cause();
    return *cur;
}

// Only a file that fails because its change is already there may be marked applied.
bool alreadyThere(const base::Error& e) {
    const std::string& t = rootCause(e).Text();
    return t.find("duplicate column name") != std::string::npos || t.find("already exists") != std::string::npos;
}

// max() over no rows is NULL, which the optional takes and turns into 0. A missing table is an
// error, not version 0.
base::Result<int64_t> readVersion(DB& db, std::string_view table) {
    std::optional<int64_t> v;
    SV_TRY(db.Get(base::Context::Background(),
                  "SELECT max(version_id) FROM " + std::string(table) + " WHERE is_applied = 1", {}, v));
    return v.value_or(0);
}

// Creates the version table with its row (0, 1) when it is missing; gives the applied version.
base::Result<int64_t> ensureVersionTable(DB& db, std::string_view table) {
    const auto ctx = base::Context::Background();
    int64_t n = 0;
    SV_TRY(
        db.Get(ctx, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(table)}, n));
    if (n == 0) {
        // Table and first row are committed together, so no other connection finds the table
        // without its row for version 0.
        SV_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx));
        const std::string t(table);
        SV_TRY(tx.Exec(ctx, "CREATE TABLE " + t +
                                " (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL, "
                                "is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))"));
        SV_TRY(tx.Exec(ctx, "INSERT INTO " + t + " (version_id, is_applied) VALUES (?, ?)", {0, 1}));
        SV_TRY(tx.Commit());
    }
    return readVersion(db, table);
}

// Progress threads read this without a lock, so change it only while no ProgressLines exists.
std::chrono::milliseconds progressEvery = std::chrono::seconds(5);

// One file and its version row in one transaction.
base::Status applyFile(DB& db, std::string_view table, const Migration& m, const log::Logger& l) {
    const auto ctx = base::Context::Background();
    // Declared before the progress lines because locals are destroyed in reverse order: the
    // logging thread has been joined before the scan it reads goes away.
    const ScanProgress scan;
    const ProgressLines progress(l, "migrating", {log::String("file", m.name), log::Int("version", m.version)}, &scan);
    auto fail = [&](const base::Error& cause) {
        // Migrate looks for the file name in this text to recognise the two files it may skip, so
        // the name has to stay in the message.
        return base::Fail(base::Wrap(cause, "ERROR {}: failed to run SQL migration", m.name));
    };
    auto tx = db.Begin(ctx);
    if (!tx) return fail(tx.error());
    if (auto r = tx->Exec(ctx, upSection(m.sql)); !r) return fail(r.error());
    if (auto r = tx->Exec(ctx, "INSERT INTO " + std::string(table) + " (version_id, is_applied) VALUES (?, ?)",
                          {m.version, 1});
        !r) {
        return fail(r.error());
    }
    if (auto st = tx->Commit(); !st) return fail(st.error());
    return base::Ok();
}

base::Status up(DB& db, const MigrationSet& set, const std::string& table, const log::Logger& l) {
    const StdLogger out(l);
    std::vector<const Migration*> files;
    std::set<int64_t> seen;
    for (const auto& m : set.files) {
        // Duplicates are refused before the database is touched; otherwise two files of one
        // version would both run, as both are above the current version.
        if (!seen.insert(m.version).second) {
            return base::Fail(base::Errorf("duplicate migration version {} ({})", m.version, m.name));
        }
        files.push_back(&m);
    }
    std::sort(files.begin(), files.end(),
              [](const Migration* a, const Migration* b) { return a->version < b->version; });

    SV_ASSIGN_OR_RETURN(const int64_t current, ensureVersionTable(db, table));
    int64_t last = current;
    bool applied = false;
    for (const Migration* m : files) {
        // Only the highest applied version counts: with 12 applied, a file 11 added later is
        // skipped without a message.
        if (m->version <= current) continue;
        const auto start = std::chrono::steady_clock::now();
        // The first failure ends the run. Files before it are already committed, so the next run
        // resumes at the one that failed.
        SV_TRY(applyFile(db, table, *m, l));
        out.Printf("OK   {} ({})", m->name, base::DurationString(std::chrono::steady_clock::now() - start));
        last = m->version;
        applied = true;
    }
    if (applied) {
        out.Printf("goose: successfully migrated database to version: {}", last);
    } else {
        out.Printf("goose: no migrations to run. current version: {}", last);
    }
    return base::Ok();
}

// Writes the row (version, 1), reusing the id of an existing row of that version.
base::Status markApplied(DB& db, int64_t version) {
    // With no row of that version the subquery gives NULL, and SQLite assigns a new id.
    SV_TRY(db.Exec(base::Context::Background(),
                   "INSERT OR REPLACE INTO goose_db_version (id, version_id, is_applied) "
                   "VALUES ((SELECT id FROM goose_db_version WHERE version_id = ?), ?, 1)",
                   {version, version}));
    return base::Ok();
}

}  // namespace

TempOnDisk::TempOnDisk(DB& db) : db_(db) {
    // A fill's sorts, its temporary tables and VACUUM's copy of the file would otherwise be held in memory, a
    // large database's worth of it. Migration 0037 probes its temporary tables of first rows once per message in
    // the kept keys' order: with 32 MiB of their pages cached it took 107 s at 1M held messages, with 128 MiB 30 s
    // (the whole upgrade's peak 110 and 208 MB).
    constexpr int kTempCacheKiB = 128 * 1024;
    const auto ctx = base::Context::Background();
    auto r = db_.Exec(ctx, "PRAGMA temp_store = FILE");
    // A negative cache_size is in KiB rather than pages: -131072 is 128 MiB whatever the page
    // size.
    if (r) r = db_.Exec(ctx, fmt::format("PRAGMA temp.cache_size = -{}", kTempCacheKiB));
    if (!r) log::Instance().Warn("failed to keep temporary data on disk", {log::Err(r.error())});
}

TempOnDisk::~TempOnDisk() {
    if (auto r = db_.Exec(base::Context::Background(), "PRAGMA temp_store = MEMORY"); !r) {
        log::Instance().Warn("failed to keep temporary data in memory", {log::Err(r.error())});
    }
}

// The thread starts in the initialiser and uses mu_, cv_ and done_ at once, so the class must
// declare those before thread_.
ProgressLines::ProgressLines(log::Logger l, std::string message, log::Fields fields, const ScanProgress* scan)
    : thread_([this, l = std::move(l), message = std::move(message), fields = std::move(fields), scan] {
          const auto start = std::chrono::steady_clock::now();
          base::MutexLock lock(mu_);
          // The first line comes only after a full interval: at 5 seconds, a file that takes 3
          // logs none.
          while (!lock.WaitFor(cv_, progressEvery, [this]() REQUIRES(mu_) { return done_; })) {
              log::Fields f = fields;
              if (const auto now = scan ? scan->Now() : ScanProgress::Snapshot{}; now.scanning) {
                  f.push_back(log::Int("rows", now.rows));
                  // A negative total means it is not known, and the line then gives only the rows
                  // so far.
                  if (now.total >= 0) f.push_back(log::Int("of", now.total));
              }
              f.push_back(log::Duration("elapsed", std::chrono::steady_clock::now() - start));
              l.Info(message, std::move(f));
          }
      }) {}

ProgressLines::~ProgressLines() {
    {
        // Setting done_ under the mutex keeps the thread from testing it, missing the notification
        // and sleeping out another interval.
        base::MutexLock lock(mu_);
        done_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void SetProgressIntervalForTest(std::chrono::milliseconds every) { progressEvery = every; }

// Every name other than "am" gets the quarantine table, unknown names included.
std::string VersionTableName(std::string_view setName) {
    if (setName == "am") return "am_goose_db_version";
    return std::string(kQuarantineTable);
}

base::Result<int64_t> VersionFromFileName(std::string_view name) {
    const size_t us = name.find('_');
    std::string_view digits = name.substr(0, us);
    int64_t v = 0;
    bool ok = us != std::string_view::npos && !digits.empty();
    for (char c : digits) {
        // The bound is tested before multiplying: v is at most 922337203685477579, so v * 10 + 9
        // still fits in 64 bits. "0009_eh_add_reasons.sql" gives 9.
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
            ok = false;
            break;
        }
        v = v * 10 + (c - '0');
    }
    if (!ok) return base::Fail(base::Errorf("no version in the migration file name {}", base::Quote(name)));
    return v;
}

const MigrationSet& EmbeddedMigrations(std::string_view setName) {
    // Built once on first use and never freed, so references to the sets stay valid until the
    // program ends.
    static const auto* sets = [] {
        auto* m = new std::map<std::string, MigrationSet, std::less<>>;
        for (size_t i = 0; i < embedded::kFileCount; ++i) {
            const auto& f = embedded::kFiles[i];
            auto v = VersionFromFileName(f.name);
            if (!v) continue;  // not a migration file
            auto& set = (*m)[f.set];
            set.name = f.set;
            set.files.push_back(Migration{*v, f.name, std::string(reinterpret_cast<const char*>(f.data), f.size)});
        }
        for (auto& [name, set] : *m) {
            std::sort(set.files.begin(), set.files.end(),
                      [](const Migration& a, const Migration& b) { return a.version < b.version; });
        }
        return m;
    }();
    static const MigrationSet empty;
    auto it = sets->find(setName);
    return it == sets->end() ? empty : it->second;
}

// Creates nothing, so it fails where the version table does not exist yet.
base::Result<int64_t> AppliedVersion(DB& db, std::string_view table) { return readVersion(db, table); }

// A failed read is logged and gives 0, so callers cannot tell it from a database at version 0.
int64_t QuarantineVersion(DB& db) {
    int64_t v = 0;
    auto st =
        db.Get(base::Context::Background(), "SELECT max(version_id) FROM goose_db_version WHERE is_applied = 1", {}, v);
    if (!st) {
        log::Instance().Warn("failed to get version", {log::Err(st.error())});
        return 0;
    }
    return v;
}

base::Status Migrate(DB& db, std::string_view setName, int depth) {
    const MigrationSet& set = EmbeddedMigrations(setName);
    // An empty name marks an unknown set. It still runs under the requested name, which creates
    // the version table and reports that there is nothing to do.
    if (set.name.empty()) {
        MigrationSet named{std::string(setName), {}};
        return Migrate(db, named, depth);
    }
    return Migrate(db, set, depth);
}

base::Status Migrate(DB& db, const MigrationSet& set, int depth) {
    // Starting from depth 0, one skip leads to a retry at depth 1; a second skip there leads to
    // depth 2, which ends here.
    if (depth > 1) return base::Fail(base::Errorf("migration failed, reqursion deep is {}", depth));

    const std::string table = VersionTableName(set.name);
    const log::Logger l = log::Instance().With(
        {log::String("operation", "migrations"), log::String("dirName", set.name), log::String("statusTable", table)});
    const StdLogger out(l);

    // A failure is only logged here because up() repeats the call and returns the error if it
    // persists.
    if (auto v = ensureVersionTable(db, table); !v) {
        l.Error("failed to print version", {log::Err(v.error())});
    } else {
        out.Printf("goose: version {}", *v);
    }

    base::Status st = base::Ok();
    {
        // The block ends this before the skip handling, so a retry sets up its own instead of
        // nesting.
        const TempOnDisk onDisk(db);
        st = up(db, set, table, l);
    }
    if (st || set.name != kQuarantineSet) return st;

    const base::Error& err = st.error();
    const std::string& text = err.Text();
    const bool file9 = text.find("0009_eh_add_reasons.sql") != std::string::npos;
    const bool file10 = !file9 && text.find("0010_limit_releases.sql") != std::string::npos;
    // Both tests are needed: the outer text tells which file failed, the root cause why. Any other
    // failure goes back to the caller unchanged.
    if ((!file9 && !file10) || !alreadyThere(err)) return st;

    l.Warn(file9 ? "skip 0009 migration" : "skip 0010 migration", {log::Err(err)});
    // Marking 9 raises the applied version to 9, so the retry starts with version 10. The file
    // counts as done as a whole; none of its statements are run again.
    if (auto m = markApplied(db, file9 ? 9 : 10); !m) {
        return base::Fail(base::Wrapf(err, "migration failed {}, skip failed as well: {}", err, m.error()));
    }
    if (file10) {
        // The file's table, in case the failing file never made it; whatever this gives is not looked at.
        (void)db.Exec(base::Context::Background(),
                      "CREATE TABLE IF NOT EXISTS releases_stats (account_name VARCHAR(255), "
                      "release_time TIMESTAMP DEFAULT (strftime('%s', 'now')), "
                      "FOREIGN KEY (account_name) REFERENCES al (account_name) ON DELETE CASCADE)");
    }
    return Migrate(db, set, depth + 1);
}

}  // namespace sv::db
