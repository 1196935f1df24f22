/*
 * Holds three identifier strings in one mutex-guarded record and fills them from files whose paths
 * come from the configuration. Init reads and stores the ZEFA text and its token, then the license
 * id, and only then detaches a thread that repeats the reads on a ticker. Startup and refresh
 * share readZEFA and readLicenseId but store differently: startup stores the first pair before it
 * reads the license, while a refresh stores nothing until both reads have succeeded. The getters
 * may run beside the refresher because both sides go through the same lock.
 */
#include "stat/environment/environment.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "config/config.h"
#include "log/log.h"
#include "sentry/sentry.h"

namespace sv::stat::environment {

namespace {

struct Values {
    base::Mutex mu;
    std::string zefa GUARDED_BY(mu){kUninitialized};
    std::string token GUARDED_BY(mu){kUninitialized};
    std::string licenseId GUARDED_BY(mu){kUninitialized};
};

Values& values() {
    static auto* v = new Values();  // never destroyed: readers may run on tasks that outlive main
    return *v;
}

// The member pointer picks the string, so one locked path serves all three getters. The return
// value is a copy made while the lock is held; a reference would let a refresh change the text
// under the reader.
std::string get(std::string Values::*field) {
    Values& v = values();
    base::MutexLock lock(v.mu);
    return v.*field;
}

// The lock covers one string per call. A reader that asks for ZEFA and then the token during a
// refresh can therefore get the new value of one and the previous value of the other.
void set(std::string Values::*field, std::string value) {
    Values& v = values();
    base::MutexLock lock(v.mu);
    v.*field = std::move(value);
}

struct License {
    std::string ID;
};

void ReadJSON(base::json::Reader& r, License& v) { r.Field("id", v.ID); }

}  // namespace

std::string ZEFA() { return get(&Values::zefa); }
std::string Token() { return get(&Values::token); }
std::string LicenseID() { return get(&Values::licenseId); }

void setZEFA(std::string v) { set(&Values::zefa, std::move(v)); }
void setToken(std::string v) { set(&Values::token, std::move(v)); }
void setLicenseId(std::string v) { set(&Values::licenseId, std::move(v)); }

base::Result<ZEFAFiles> readZEFA() {
    const auto& env = config::Instance().Environment;
    const std::string zefaPath = env.ZEFAFile;
    const std::string tokenPath = env.ZEFATokenFile;
    auto zefa = base::ReadFile(zefaPath);
    if (!zefa) return base::Fail(base::Wrap(zefa.error(), "error reading ZEFA file"));
    auto token = base::ReadFile(tokenPath);
    if (!token) return base::Fail(base::Wrap(token.error(), "error reading ZEFA-token file"));
    // Trimming removes the newline that usually ends such a file, so "abc\n" gives "abc". A file
    // of white space alone is no error here and gives an empty string.
    return ZEFAFiles{std::string(base::TrimSpace(*zefa)), std::string(base::TrimSpace(*token))};
}

base::Result<std::string> readLicenseId() {
    const std::string path = config::Instance().Environment.LicenseFile;
    auto content = base::ReadFile(path);
    if (!content) return base::Fail(base::Wrap(content.error(), "error reading license file"));
    License lic;
    // A parse error leaves here without the "error reading license file" prefix, which marks
    // failures of the file read alone. The id is taken as written in the JSON, with no trimming.
    SV_TRY(base::json::Unmarshal(*content, lic));
    return lic.ID;
}

base::Status initZEFA() {
    auto read = readZEFA();
    if (!read) {
        // This failure is reported here as well as returned, whereas initLicenseID only returns
        // its error.
        sentry::LogErrorAndCaptureException(log::Instance(), "error getting ZEFA", read.error());
        return base::Fail(base::Wrap(read.error(), "error getting ZEFA"));
    }
    setZEFA(std::move(read->zefa));
    setToken(std::move(read->token));
    return base::Ok();
}

base::Status initLicenseID() {
    auto id = readLicenseId();
    if (!id) return base::Fail(base::Wrap(id.error(), "error getting license id"));
    setLicenseId(std::move(*id));
    return base::Ok();
}

// Zero and negative periods also count as below one second: 0 s and 500 ms both give 30 minutes,
// while exactly 1 s is kept.
std::chrono::nanoseconds RefreshPeriod(std::chrono::nanoseconds configured) {
    if (configured < std::chrono::seconds(1)) return kDefaultCheckInterval;
    return configured;
}

// A failed read ends this round but not the refresher: the stored values stay as they were and the
// next tick tries again. A bad license file also discards the ZEFA and token just read.
void updateEnvironmentVariables() {
    auto zefa = readZEFA();
    if (!zefa) {
        sentry::LogErrorAndCaptureException(log::Instance(), "error getting ZEFA", zefa.error());
        return;
    }
    auto id = readLicenseId();
    if (!id) {
        sentry::LogErrorAndCaptureException(log::Instance(), "error getting license id", id.error());
        return;
    }
    setZEFA(std::move(zefa->zefa));
    setToken(std::move(zefa->token));
    setLicenseId(std::move(*id));
}

void RunRefresher(const base::Context& ctx, std::chrono::nanoseconds period) {
    base::Ticker ticker(period);
    while (ticker.Wait(ctx)) updateEnvironmentVariables();
}

// When the license step fails, the ZEFA and token already stored remain set, but no thread has
// been started.
base::Status Init() {
    // %v: only the text of the inner failure is kept.
    if (auto st = initZEFA(); !st) return base::Fail(base::Errorf("error initializing storage id: {}", st.error()));
    if (auto st = initLicenseID(); !st) {
        return base::Fail(base::Errorf("error initializing license id: {}", st.error()));
    }
    // The period is read once, so a later change of the setting does not reach the running
    // refresher. The thread captures it by value because it outlives this call's stack frame.
    const auto period = RefreshPeriod(config::Instance().Environment.CheckInterval);
    // Runs until the process exits, whatever becomes of the collector: never joined.
    std::thread([period] { RunRefresher(base::Context::Background(), period); }).detach();
    return base::Ok();
}

}  // namespace sv::stat::environment
