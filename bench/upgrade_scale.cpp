// The start-up upgrade of a large storage from the schema before the kept tables: its peak memory and time.
//
//   upgrade_scale --messages=1000000 [--so-rows=1000000] [--dir=/tmp/x] [--seeded=/tmp/seed-1m]
//
// Seeds a quarantine index at the last version before the kept counts and keys (--messages held messages over
// 1,000 accounts, one sender, one or two recipients and one account row each, as many incoming-statistics rows
// over 30 days) without auto-vacuum, and an activity-monitor database at the version before the buckets with
// --so-rows raw rows over 500 objects. A child process of its own then runs the service's start-up (db::Init): its
// peak resident memory is the upgrade's alone, printed beside the target, with the time it took. --seeded keeps the
// seeded storage in that directory and, when it is there already, starts from a copy of it (one directory for one
// --messages and --so-rows).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sv;

constexpr int64_t kFirstNewQuarantineVersion = 30;
constexpr int64_t kFirstNewAMVersion = 6;
constexpr double kTargetMiB = 256;

void must(const base::Status& st, const char* what) {
    if (!st) {
        std::fprintf(stderr, "upgrade_scale: %s: %s\n", what, st.error().Text().c_str());
        std::exit(1);
    }
}

void exec(db::DB& d, const std::string& sql, const db::Args& args = {}) {
    auto r = d.Exec(base::Context::Background(), sql, args);
    must(r ? base::Ok() : base::Fail(r.error()), sql.c_str());
}

config::StorageConfig storage(const std::string& root) {
    auto s = config::Instance().Storage;
    s.RootDir = root + "/storage";
    s.QuarantineIndexName = "quarantine.db";
    s.ActivityMonitorIndexName = "am.db";
    return s;
}

db::MigrationSet before(const char* set, int64_t firstNew) {
    db::MigrationSet out = db::EmbeddedMigrations(set);
    std::erase_if(out.files, [&](const db::Migration& m) { return m.version >= firstNew; });
    return out;
}

void seed(const std::string& root, int64_t messages, int64_t soRows) {
    const auto s = storage(root);
    std::filesystem::create_directories(s.RootDir);
    must(db::Init(s, before("am", kFirstNewAMVersion), before("quarantine", kFirstNewQuarantineVersion)), "init");
    // As an older build made it: without auto-vacuum, so that the upgrade converts it.
    for (db::DB* d : {&db::QuarantineDB(), &db::AMDB()}) {
        exec(*d, "PRAGMA auto_vacuum = NONE");
        exec(*d, "VACUUM");
    }
    auto& q = db::QuarantineDB();
    const int64_t now = ::time(nullptr);
    // In steps of 100k, so that no seed statement grows the WAL or the memory without bound.
    constexpr int64_t kStep = 100000;
    for (int64_t from = 0; from < messages; from += kStep) {
        const int64_t to = std::min(messages, from + kStep);
        const std::string c = "WITH RECURSIVE c(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM c WHERE i + 1 < ?) ";
        auto tx = q.Begin(base::Context::Background());
        must(tx ? base::Ok() : base::Fail(tx.error()), "begin");
        const auto ctx = base::Context::Background();
        for (const std::string& sql : {
                 c + "INSERT INTO eh (email_id, received_date, subject, size_bytes, direction) SELECT "
                     "printf('%08x-0000-4000-8000-%012x', i * 2654435761 % 4294967296, i), ? - i % 2592000, "
                     "'offer ' || (i * 7919 % 100000), 2000 + i % 60000, 1 + i % 2 FROM c",
                 c + "INSERT INTO es (email_id, sender) SELECT printf('%08x-0000-4000-8000-%012x', i * 2654435761 % "
                     "4294967296, i), 's' || (i * 31 % 50000) || '@sender' || (i % 300) || '.test' FROM c",
                 c + "INSERT INTO er (email_id, recipient) SELECT printf('%08x-0000-4000-8000-%012x', i * 2654435761 "
                     "% 4294967296, i), 'r' || (i % 50) || '@acct' || (i % 1000) || '.test' FROM c "
                     "UNION ALL SELECT printf('%08x-0000-4000-8000-%012x', i * 2654435761 % 4294967296, i), "
                     "'r' || (i % 49) || '@acct' || (i % 1000) || '.test' FROM c WHERE i % 3 = 0",
                 c + "INSERT INTO ea (email_id, account_name) SELECT printf('%08x-0000-4000-8000-%012x', i * "
                     "2654435761 % 4294967296, i), 'acct' || (CASE WHEN i % 10 = 0 THEN 0 ELSE i % 1000 END) FROM c",
                 c + "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action, created_at) "
                     "SELECT 'acct' || (i % 1000), 'd' || (i % 3) || '.test', i % 20, i % 200, "
                     "datetime(? - i * 7 % 2592000, 'unixepoch') FROM c",
             }) {
            const bool dated = sql.find("? -") != std::string::npos;
            db::Args args{from, to};
            if (dated) args.emplace_back(now);
            auto r = tx->Exec(ctx, sql, args);
            must(r ? base::Ok() : base::Fail(r.error()), sql.c_str());
        }
        must(tx->Commit(), "commit");
    }
    exec(q,
         "INSERT OR IGNORE INTO al (account_name, limit_bytes) SELECT DISTINCT account_name, 0 FROM "
         "ea");
    for (int64_t from = 0; from < soRows; from += 10 * kStep) {
        exec(db::AMDB(),
             "WITH RECURSIVE c(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM c WHERE i + 1 < ?) "
             "INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) "
             "SELECT 'so-' || (i % 500), ? - ((i / 500) % 7200), 1 + i % 3, i % 7 = 0 FROM c",
             {from, std::min(soRows, from + 10 * kStep), now});
    }
    db::Close();
}

// The child: the start-up as the service runs it.
int upgrade(const std::string& root) {
    log::InitLogger("info", false, {root + "/upgrade.log"});
    const auto t0 = Clock::now();
    must(db::Init(storage(root)), "upgrade");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    db::Close();
    std::printf("%.2f\n", s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t messages = 20000, soRows = -1;
    std::string dir, child, seeded;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&](const char* key) -> const char* {
            const size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        if (auto v = val("--messages=")) messages = std::atoll(v);
        if (auto v = val("--so-rows=")) soRows = std::atoll(v);
        if (auto v = val("--dir=")) dir = v;
        if (auto v = val("--child=")) child = v;
        if (auto v = val("--seeded=")) seeded = v;
    }
    if (!child.empty()) return upgrade(child);
    if (soRows < 0) soRows = messages;

    const std::string root = dir.empty()
                                 ? std::filesystem::temp_directory_path() / ("sv-upgrade-" + std::to_string(::getpid()))
                                 : std::filesystem::path(dir);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    log::InitLogger("info", false, {root + "/seed.log"});
    const auto t0 = Clock::now();
    namespace fs = std::filesystem;
    if (!seeded.empty() && fs::exists(seeded)) {
        fs::copy(seeded, root + "/storage", fs::copy_options::recursive);
    } else {
        seed(root, messages, soRows);
        if (!seeded.empty()) fs::copy(root + "/storage", seeded, fs::copy_options::recursive);
    }
    std::printf("# %lld held messages, %lld incoming-statistics rows, %lld raw so_stats rows, seeded in %.1f s\n",
                static_cast<long long>(messages), static_cast<long long>(messages), static_cast<long long>(soRows),
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::fflush(stdout);

    int out[2];
    if (::pipe(out) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const std::string arg = "--child=" + root;
        ::execl("/proc/self/exe", argv[0], arg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[64] = {};
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) {
        std::fprintf(stderr, "upgrade_scale: the upgrade failed (see %s/upgrade.log)\n", root.c_str());
        return 1;
    }
    const double peak = static_cast<double>(ru.ru_maxrss) / 1024;
    std::printf("%-44s %10s %10s\n", "upgrade at start", "figure", "target");
    std::printf("%-44s %10.1f %10.1f  %s\n", "peak RSS, MiB", peak, kTargetMiB, peak <= kTargetMiB ? "met" : "NOT met");
    std::printf("%-44s %10.2f %10s\n", "time, s", std::atof(buf), "-");
    std::printf("# the upgrade's log: %s/upgrade.log\n", root.c_str());
    if (dir.empty()) std::filesystem::remove_all(root);
    return 0;
}
