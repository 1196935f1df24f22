// The quarantine index's hot paths, each next to its floor measured in the same run:
// - the listing of one account's outgoing messages (a page of 50, newest first, at offset 0 and deep), floor: the
//   same two statements (listing and count) through raw sqlite3;
// - Email.Save of a message with 3 recipients, 1 attachment and a script header, with a no-op operation, floor: the
//   same INSERTs (plus the usage lookup and update) in one BEGIN IMMEDIATE / COMMIT through raw sqlite3.
// The plans of the listing and the count are printed first, the save ratio last.
//
// Full run:  models_bench                 (100,000 messages x 3 recipients, 20 accounts, both directions)
// Smaller:   models_bench --messages=5000
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "log/log.h"
#include "models/email.h"
#include "models/email_params.h"
#include "models/uuid.h"

namespace {

using namespace sv;

// The seeding cycles through the accounts with i % kAccounts, so the even count matters to how
// directions are dealt out, and listing() and newEmail() name accounts that must lie below it.
constexpr int kAccounts = 20;
// Tied to the three hard-coded value pairs in both INSERT INTO er statements and to the three
// recipients in newEmail(). Raising it alone would bind parameters that do not exist, and bind()
// does not look at the result.
constexpr int kRecipients = 3;
// Set from --messages before anything is seeded; deepOffset() derives from it, so it must not
// change afterwards.
int64_t gMessages = 100000;
std::string gDBPath;

// Wall-clock rate of the last run of each benchmark, for the ratios printed at the end.
std::map<std::string, double> gRates;

// Turns a failed SQLite result into an exception that main catches. DONE and ROW count as success
// because drain() passes in the result of its last step. Without a handle the text comes from the
// result code alone.
void check(int rc, sqlite3* h, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + (h ? sqlite3_errmsg(h) : sqlite3_errstr(rc)));
    }
}

// Opens without SQLITE_OPEN_CREATE, so a missing database is an error rather than a new empty
// file: db::Init must have created the tables first. The busy timeout waits up to 5 seconds for a
// lock held by another connection. The synchronous setting belongs to the connection, not to the
// file, so each raw handle sets it for itself. The caller closes the handle.
sqlite3* openRaw() {
    sqlite3* h = nullptr;
    check(sqlite3_open_v2(gDBPath.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), h, "open");
    sqlite3_busy_timeout(h, 5000);
    check(sqlite3_exec(h, "PRAGMA synchronous = 1", nullptr, nullptr, nullptr), h, "pragma");
    return h;
}

// Owns one prepared statement that is run many times: bind every parameter, drain, repeat. It must
// be destroyed before its connection is closed, since sqlite3_close refuses while statements are
// open; this is why the callers keep their statements in an inner block.
struct Stmt {
    Stmt(sqlite3* h, const std::string& sql) : h_(h) {
        check(sqlite3_prepare_v2(h, sql.c_str(), -1, &s_, nullptr), h, "prepare");
    }
    ~Stmt() { sqlite3_finalize(s_); }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed
    // because callers pass temporaries that are gone before drain() runs. An empty string is bound
    // as empty text, not as NULL.
    void bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    // Takes the arguments of the model's own query builder. A value that is neither an integer nor
    // a string would make std::get throw.
    void bind(int i, const db::Arg& a) {
        if (const auto* n = std::get_if<int64_t>(&a.value())) {
            bind(i, *n);
        } else {
            bind(i, std::get<std::string>(a.value()));
        }
    }
    // Steps to the end, reading every column as the model does.
    int64_t drain() {
        int64_t rows = 0;
        int rc;
        // An INSERT or UPDATE reaches SQLITE_DONE on the first step, so the same loop runs writes
        // and returns 0 for them.
        while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(s_); ++c) {
                if (sqlite3_column_type(s_, c) == SQLITE_INTEGER) {
                    benchmark::DoNotOptimize(sqlite3_column_int64(s_, c));
                } else {
                    // The text is asked for before its length, so that the length is that of the
                    // text after any conversion.
                    benchmark::DoNotOptimize(sqlite3_column_text(s_, c));
                    benchmark::DoNotOptimize(sqlite3_column_bytes(s_, c));
                }
            }
            ++rows;
        }
        check(rc, h_, "step");
        // A statement that has been stepped must be reset before it takes new values. Reset keeps
        // the old values, so they are cleared too: a parameter left unbound in the next run is
        // NULL, not a leftover of the row before.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return rows;
    }
    sqlite3* h_;
    sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* h, const char* sql) { check(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), h, sql); }

// Messages spread over 20 accounts, alternating directions, 3 recipients each, newer ones later.
void seed() {
    sqlite3* h = openRaw();
    // One transaction around all the rows saves a commit per row, which would dominate the seeding
    // time.
    exec(h, "BEGIN IMMEDIATE");
    {
        Stmt eh(h,
                "INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, direction) "
                "VALUES (?, ?, ?, ?, ?, ?)");
        Stmt es(h, "INSERT INTO es (email_id, sender) VALUES (?, ?)");
        Stmt ea(h, "INSERT INTO ea (email_id, account_name) VALUES (?, ?)");
        Stmt er(h, "INSERT INTO er (email_id, recipient) VALUES (?, ?), (?, ?), (?, ?)");
        Stmt si(h, "INSERT INTO script_info (email_id, script_header, script_domain, script_path) VALUES (?, ?, ?, ?)");
        for (int64_t i = 0; i < gMessages; ++i) {
            const std::string id = models::NewUUID();
            const std::string account = "acc" + std::to_string(i % kAccounts);
            eh.bind(1, id);
            // The product is taken first, then the remainder: dates rise by 7 seconds a message up
            // to i = 142857 (offset 999999), and i = 142858 wraps to offset 3. The default 100,000
            // messages stay below the wrap.
            eh.bind(2, int64_t{1700000000} + i * 7 % 1000003);
            eh.bind(3, "subject " + std::to_string(i));
            eh.bind(4, int64_t{2048} + i % 4096);
            eh.bind(5, std::string("BAYES_SPAM,R_DKIM_REJECT"));
            // The direction flips once per round over the accounts: i = 7 gives 1, i = 27 gives 2,
            // i = 47 gives 1, all for acc7. Plain i % 2 would tie each account to a single
            // direction, as the number of accounts is even.
            eh.bind(6, int64_t{1} + (i / kAccounts) % 2);
            eh.drain();
            es.bind(1, id);
            es.bind(2, "sender" + std::to_string(i % 500) + "@example.test");
            es.drain();
            ea.bind(1, id);
            ea.bind(2, account);
            ea.drain();
            for (int r = 0; r < kRecipients; ++r) {
                // Recipient r takes parameters 2r + 1 and 2r + 2, so r = 2 fills 5 and 6. The
                // insert runs once, after the loop, for all three rows.
                er.bind(2 * r + 1, id);
                er.bind(2 * r + 2, "rcpt" + std::to_string((i + r) % 1000) + "@example.test");
            }
            er.drain();
            // As 10 divides the 20 accounts, the script rows fall to acc0 and acc10 only; the acc7
            // listing has none.
            if (i % 10 == 0) {
                si.bind(1, id);
                si.bind(2, std::string("/var/www/x.php"));
                si.bind(3, std::string("example.test"));
                si.bind(4, std::string("/x.php"));
                si.drain();
            }
        }
        // The usage lookup in BM_SaveRaw joins al with ast, so each account needs a row in both;
        // otherwise the lookup finds nothing and the usage update changes no row.
        Stmt al(h, "INSERT INTO al (account_name, limit_bytes, used_bytes_out, used_bytes_in) VALUES (?, -1, 0, 0)");
        Stmt ast(h, "INSERT INTO ast (account_name, state) VALUES (?, 'active')");
        for (int a = 0; a < kAccounts; ++a) {
            al.bind(1, "acc" + std::to_string(a));
            al.drain();
            ast.bind(1, "acc" + std::to_string(a));
            ast.drain();
        }
    }
    exec(h, "COMMIT");
    sqlite3_close(h);
}

// Shared by the model and raw benchmarks and by the printed plans, so that they all concern the
// same page. With fewer than 8 seeded messages acc7 has none and the page is empty.
models::EmailParams listing(int64_t offset) {
    models::EmailParams p;
    p.AccountName = "acc7";
    p.Limit = 50;
    p.Offset = offset;
    p.OrderBy = "received_date-";
    p.Direction = "out";
    return p;
}

// Four fifths into the account's outgoing messages (about gMessages / 40 of them).
int64_t deepOffset() { return std::max<int64_t>(1, gMessages / (2 * kAccounts) * 4 / 5); }

void printPlans() {
    sqlite3* h = openRaw();
    auto p = listing(0);
    // prepare() comes before buildSelectQuery() here and in BM_SelectRaw.
    p.prepare();
    for (bool count : {false, true}) {
        const auto q = p.buildSelectQuery(count);
        std::printf("plan of the %s:\n", count ? "count" : "listing");
        Stmt s(h, "EXPLAIN QUERY PLAN " + q.sql);
        for (size_t i = 0; i < q.args.size(); ++i) s.bind(static_cast<int>(i + 1), q.args[i]);
        int rc;
        while ((rc = sqlite3_step(s.s_)) == SQLITE_ROW) {
            // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step.
            std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(s.s_, 3)));
        }
    }
    sqlite3_close(h);
    std::fflush(stdout);
}

// Measures from its construction to its destruction, so it is declared last before the loop:
// preparing statements stays outside the time, and as locals die in reverse order, so does
// finalizing them. The library calls a benchmark several times with growing iteration counts, and
// each call overwrites the rate of the one before.
class RateTimer {
public:
    RateTimer(benchmark::State& state, std::string name) : state_(state), name_(std::move(name)) {}
    ~RateTimer() {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (secs > 0) gRates[name_] = static_cast<double>(state_.iterations()) / secs;
    }

private:
    benchmark::State& state_;
    std::string name_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void BM_Select(benchmark::State& state, int64_t offset) {
    RateTimer timer(state, "select/" + std::to_string(offset));
    for (auto _ : state) {
        // Building the parameters is inside the measured loop, as part of what a listing costs
        // through the model.
        auto p = listing(offset);
        auto r = p.Select();
        if (!r) {
            state.SkipWithError(r.error().Text().c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(r->Items.data());
    }
}

void BM_SelectRaw(benchmark::State& state, int64_t offset) {
    sqlite3* h = openRaw();
    auto p = listing(offset);
    p.prepare();
    // The SQL comes from the model's builder, so the floor cannot drift from what the model runs.
    // It is built and prepared once, outside the timing; only binding, stepping and reading are
    // measured.
    const auto list = p.buildSelectQuery(false);
    const auto count = p.buildSelectQuery(true);
    {
        Stmt ls(h, list.sql);
        Stmt cs(h, count.sql);
        RateTimer timer(state, "select-raw/" + std::to_string(offset));
        for (auto _ : state) {
            for (size_t i = 0; i < list.args.size(); ++i) ls.bind(static_cast<int>(i + 1), list.args[i]);
            benchmark::DoNotOptimize(ls.drain());
            for (size_t i = 0; i < count.args.size(); ++i) cs.bind(static_cast<int>(i + 1), count.args[i]);
            benchmark::DoNotOptimize(cs.drain());
        }
    }
    sqlite3_close(h);
}

// Saves go to acc3, so the rows they add stay out of the acc7 listing. BM_SaveRaw takes its values
// from here too, except the reasons and direction, which it writes out by hand and which must be
// kept in step.
models::Email newEmail() {
    models::Email e;
    e.SizeBytes = 4096;
    e.AccountName = "acc3";
    e.Sender = "sender@example.test";
    e.Recipients = {"a@example.test", "b@example.test", "c@example.test"};
    e.ReceivedDate = 1800000000;
    e.Subject = "benchmark";
    e.Reasons = std::vector<std::string>{"BAYES_SPAM", "R_DKIM_REJECT"};
    e.Direction = "out";
    e.Attachments = {{"application/pdf", "invoice.pdf", 12345}};
    e.ScriptHeader = {"/var/www/x.php", "example.test", "/x.php"};
    return e;
}

void BM_Save(benchmark::State& state) {
    // Succeeds without doing anything, so the figure holds no file work. Save gets its address, so
    // it lives outside the loop.
    models::OperationDoer noop([] { return base::Ok(); });
    RateTimer timer(state, "save");
    for (auto _ : state) {
        auto e = newEmail();
        if (auto st = e.Save({&noop}); !st) {
            state.SkipWithError(st.error().Text().c_str());
            break;
        }
    }
}

void BM_SaveRaw(benchmark::State& state) {
    sqlite3* h = openRaw();
    {
        Stmt eh(h,
                "INSERT INTO eh (email_id, received_date, subject, size_bytes, reasons, smtp_auth, smtp_helo, "
                "remote_client_hostname, remote_client_ip, direction) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Stmt si(h, "INSERT INTO script_info (email_id, script_header, script_domain, script_path) VALUES (?, ?, ?, ?)");
        Stmt es(h, "INSERT INTO es (email_id, sender) VALUES (?, ?)");
        Stmt er(h, "INSERT INTO er (email_id, recipient) VALUES (?, ?), (?, ?), (?, ?)");
        Stmt ea(h, "INSERT INTO ea (email_id, account_name) VALUES (?, ?)");
        Stmt get(h,
                 "SELECT ast.state, al.limit_bytes, al.used_bytes_out, al.used_bytes_in FROM ast INNER JOIN al ON "
                 "ast.account_name = al.account_name WHERE ast.account_name = ?");
        Stmt upd(h, "UPDATE al SET used_bytes_out = used_bytes_out + ? WHERE account_name = ?");
        Stmt at(h, "INSERT INTO at (email_id, name, content_type, size) VALUES (?, ?, ?, ?)");
        RateTimer timer(state, "save-raw");
        for (auto _ : state) {
            const auto e = newEmail();
            const std::string id = models::NewUUID();
            // IMMEDIATE takes the write lock at the start, so a wait for another writer happens
            // here and not halfway through the inserts.
            exec(h, "BEGIN IMMEDIATE");
            eh.bind(1, id);
            eh.bind(2, e.ReceivedDate);
            eh.bind(3, e.Subject);
            eh.bind(4, e.SizeBytes);
            eh.bind(5, std::string("BAYES_SPAM,R_DKIM_REJECT"));
            // Parameters 6 to 9 are the SMTP and client columns, which newEmail() leaves unset.
            for (int i = 6; i <= 9; ++i) eh.bind(i, std::string());
            eh.bind(10, int64_t{1});
            eh.drain();
            si.bind(1, id);
            si.bind(2, e.ScriptHeader.Raw);
            si.bind(3, e.ScriptHeader.Domain);
            si.bind(4, e.ScriptHeader.Path);
            si.drain();
            es.bind(1, id);
            es.bind(2, e.Sender);
            es.drain();
            for (int r = 0; r < kRecipients; ++r) {
                er.bind(2 * r + 1, id);
                er.bind(2 * r + 2, e.Recipients[static_cast<size_t>(r)]);
            }
            er.drain();
            ea.bind(1, id);
            ea.bind(2, e.AccountName);
            ea.drain();
            get.bind(1, e.AccountName);
            // The row is read for its cost only; nothing is decided from it.
            get.drain();
            upd.bind(1, e.SizeBytes);
            upd.bind(2, e.AccountName);
            upd.drain();
            at.bind(1, id);
            at.bind(2, e.Attachments[0].FileName);
            at.bind(3, e.Attachments[0].ContentType);
            at.bind(4, e.Attachments[0].Size);
            at.drain();
            exec(h, "COMMIT");
        }
    }
    sqlite3_close(h);
}

void printRatio(const char* what, const std::string& model, const std::string& floor, const char* unit) {
    // A benchmark filter can leave one side unrun; then no line is printed. Looking the name up
    // with [] would insert a rate of 0 and divide by it. A model at 8000/s over a floor of 10000/s
    // prints 0.80.
    if (!gRates.contains(model) || !gRates.contains(floor)) return;
    std::printf("%-28s %10.0f %s/s   floor %10.0f %s/s   model/floor %.2f\n", what, gRates[model], unit, gRates[floor],
                unit, gRates[model] / gRates[floor]);
}

}  // namespace

int main(int argc, char** argv) {
    // The library takes its own flags out of argv first. The loop then drops --messages= and
    // closes the gap, so that whatever remains is unknown and ends the run.
    benchmark::Initialize(&argc, argv);
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--messages=", 11) == 0) {
            // The number starts after the 11 characters of the prefix. Text that is not a number
            // reads as 0 and becomes 1.
            gMessages = std::max<int64_t>(1, std::atoll(argv[i] + 11));
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string tmpl = (std::filesystem::temp_directory_path() / "sv-models-bench-XXXXXX").string();
    // mkdtemp writes the final name into the string itself, so tmpl is the real directory from
    // here on.
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    log::InitLogger("error", false, {});
    auto& storage = config::Instance().Storage;
    storage.RootDir = tmpl;
    storage.QuarantineIndexName = "quarantine.db";
    storage.ActivityMonitorIndexName = "am.db";
    if (auto st = db::Init(storage); !st) {
        std::fprintf(stderr, "db: %s\n", st.error().Text().c_str());
        return 1;
    }
    gDBPath = db::QuarantineDBPath(storage);
    int rc = 0;
    try {
        const auto started = std::chrono::steady_clock::now();
        seed();
        std::printf("seeded %lld messages x %d recipients over %d accounts in %.1f s\n",
                    static_cast<long long>(gMessages), kRecipients, kAccounts,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        printPlans();

        // The benchmarks are registered at run time because the deep offset depends on --messages.
        // The saves come last, after the listings have been measured on the seeded rows.
        const int64_t deep = deepOffset();
        benchmark::RegisterBenchmark("Select/offset:0", BM_Select, int64_t{0})->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("SelectRaw/offset:0", BM_SelectRaw, int64_t{0})->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Select/offset:" + std::to_string(deep)).c_str(), BM_Select, deep)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("SelectRaw/offset:" + std::to_string(deep)).c_str(), BM_SelectRaw, deep)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Email.Save", BM_Save)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("SaveRaw", BM_SaveRaw)->Unit(benchmark::kMicrosecond);
        benchmark::RunSpecifiedBenchmarks();

        // These keys must match the names given to RateTimer exactly, or the line is silently left
        // out.
        printRatio("listing, offset 0", "select/0", "select-raw/0", "pages");
        printRatio(("listing, offset " + std::to_string(deep)).c_str(), "select/" + std::to_string(deep),
                   "select-raw/" + std::to_string(deep), "pages");
        printRatio("Email.Save", "save", "save-raw", "saves");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    benchmark::Shutdown();
    // The databases are closed before their directory is removed. A failed removal is ignored and
    // does not change the exit status.
    db::Close();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
