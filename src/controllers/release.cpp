// Releasing held messages: the MTA, the Ostrel copy, the ham lesson, then the removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/http_status.h"
#include "base/os_error.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/time_format.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "controllers/default_email_controller.h"
#include "exim/recipient.h"
#include "helpers/paths.h"
#include "models/email_params.h"
#include "models/releases_stat.h"
#include "protocol/stream.h"
#include "sentry/sentry.h"

namespace sv::controllers {

namespace {

using protocol::CType;

// Upper bound on the threads of one BatchRelease call; batches running side by side each start
// their own.
constexpr size_t kMaxReleaseWorkers = 4;
constexpr int kRemoveTries = 10;
// One deadline for the Ostrel post and the ham lesson together, since both run under the same
// context.
constexpr auto kPostAndLearnTimeout = std::chrono::seconds(15);
constexpr std::string_view kReleasedHeaderName = "X-Sorvan-Quarantine-Action";
constexpr std::string_view kRootUser = "root";

std::string buildBearerToken(std::string_view token) { return fmt::format("Bearer {}", token); }

}  // namespace

// Gives one complete header line with its own line end, such as "X-Sorvan-Quarantine-Action:
// released by alice; <time>", so that it can be put straight in front of the stored message.
std::string DefaultEmailController::buildReleasedHeader(std::string_view doer,
                                                        std::chrono::system_clock::time_point now) {
    return fmt::format("{}: released by {}; {}\n", kReleasedHeaderName, doer, base::FormatRFC1123Z(now));
}

// Builds the stream in memory: the given lines, then the file's bytes, as the message, with the
// envelope data of the email in containers beside it. Each line must bring its own line end, as
// nothing is added between them.
base::Result<std::string> DefaultEmailController::buildPayloadForOstrel(const std::string& path,
                                                                        const std::vector<std::string>& lines,
                                                                        const models::Email& email) {
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return base::Fail(base::Errorf("failed to open file: {}", base::PathError("open", path, errno)));
    const int fd = file.get();

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return base::Fail(base::Errorf("failed to get file info: {}", base::PathError("stat", path, errno)));
    }

    std::string message;
    for (const auto& l : lines) message += l;
    const size_t head = message.size();
    // The file's bytes go in behind the lines: with 80 bytes of lines and a file of 1000, the text
    // is sized to 1080 and filled from byte 80 on.
    message.resize(head + static_cast<size_t>(st.st_size));
    size_t copied = 0;
    base::FdReader r(fd, path);
    // One read may give fewer bytes than asked for, so the loop goes on until the size from fstat
    // is reached. A read error or an early end just leaves the loop, and the comparison after it
    // turns either into a failure.
    while (copied < static_cast<size_t>(st.st_size)) {
        auto n = r.Read(message.data() + head + copied, static_cast<size_t>(st.st_size) - copied);
        if (!n || *n == 0) break;
        copied += *n;
    }
    if (copied != static_cast<size_t>(st.st_size)) {
        return base::Fail(base::Errorf("failed to copy body, expcted to copy {} bytes, but got {}",
                                       static_cast<int64_t>(st.st_size), copied));
    }

    protocol::Stream s = protocol::NewStreamWithLogger(log::Instance());
    s.ProtocolVersion = 2;
    s.SetContainerValue(CType::SMTPMailFrom, email.Sender);
    s.SetContainerValue(CType::EmailDirection, email.Direction);
    // The values tested here are left out of the stream when empty, while sender and direction are
    // set in every case.
    if (!email.SmtpAuth.empty()) s.SetContainerValue(CType::SMTPAuth, email.SmtpAuth);
    if (!email.SmtpHelo.empty()) s.SetContainerValue(CType::SMTPHelo, email.SmtpHelo);
    if (!email.RemoteClientHostname.empty()) {
        s.SetContainerValue(CType::RemoteClientHostname, email.RemoteClientHostname);
    }
    if (!email.RemoteClientIP.empty()) s.SetContainerValue(CType::RemoteClientIP, email.RemoteClientIP);
    for (const auto& rcpt : email.Recipients) s.SetContainerValue(CType::SMTPRecipients, rcpt);
    s.EmailMessage = std::move(message);

    base::StringWriter out;
    if (auto w = s.Write(out); !w) return base::Fail(base::Wrap(w.error(), "failed to write stream"));
    return out.Take();
}

// Posts the message, marked with who released it and when, to Ostrel. Only status 201 counts as
// success; any other, 200 included, is an error. The caller's context bounds the request.
base::Status DefaultEmailController::dumpEmail(const base::Context& ctx, std::string_view doer, const std::string& path,
                                               const models::Email& email) const {
    auto body = buildPayloadForOstrel(path, {buildReleasedHeader(doer, std::chrono::system_clock::now())}, email);
    if (!body) return base::Fail(base::Wrap(body.error(), "failed to build payload"));

    const auto& ostrel = config::Instance().Ostrel;
    // A URL with control characters cannot make a request line.
    if (std::any_of(ostrel.Url.begin(), ostrel.Url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        auto cause = base::Errorf("parse {}: net/url: invalid control character in URL", base::Quote(ostrel.Url));
        return base::Fail(base::Wrap(cause, "failed to build http request for url {}", ostrel.Url));
    }
    base::HttpRequest req;
    req.method = "POST";
    req.url = ostrel.Url;
    req.headers.Set("Content-Type", "application/octet-stream");
    req.headers.Set("Authorization", buildBearerToken(ostrel.Token));
    req.body = std::move(*body);

    auto resp = deps_.http->Do(ctx, req);
    if (!resp) {
        return base::Fail(base::Wrap(resp.error(), "post request to ostrel failed with error"));
    }
    if (resp->status != 201) {
        return base::Fail(base::Errorf("post request to ostrel finished with unexpected status code - {}({})",
                                       resp->status, base::StatusText(resp->status)));
    }
    logger_.Info("successfully dump the message to the ostrel", {log::String("path", path)});
    return base::Ok();
}

bool DefaultEmailController::claim(const std::string& id) {
    base::MutexLock lock(inProgressMu_);
    // insert reports whether the id was new, so the test and the claim are one step under the
    // lock, and of two concurrent releases of an id just one gets true.
    return releaseInProgressIds_.insert(id).second;
}

void DefaultEmailController::unclaim(const std::string& id) {
    base::MutexLock lock(inProgressMu_);
    releaseInProgressIds_.erase(id);
}

// Hands out the one mutex of a doer, made on first use. The map's own lock is let go before the
// caller waits on the result, so a long release by one doer does not hold up the others.
std::shared_ptr<base::Mutex> DefaultEmailController::doerLock(const std::string& doer) {
    base::MutexLock lock(doerLocksMu_);
    auto& m = doerLocks_[doer];
    if (!m) m = std::make_shared<base::Mutex>();
    return m;
}

std::chrono::milliseconds DefaultEmailController::randomDelay() {
    // Drawing a number changes the generator, which the release workers share, hence the lock. The
    // delay lies between 0 and 1999 ms, both included.
    base::MutexLock lock(randomizerMu_);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1999)(randomizer_));
}

// Releases one message in a fixed order: claim, hourly limit, recipient check, sending, Ostrel
// copy and ham lesson side by side, removal, record for the limit. An error up to the sending
// leaves the stored message where it is. After the sending, only a failed removal is returned; the
// other failures are logged and captured, because the message has already gone out.
base::Status DefaultEmailController::releaseEmail(std::string_view doer, const models::Email& email) {
    const log::Logger logger = logger_.With({log::String("emailId", email.ID), log::String("doer", std::string(doer))});
    logger.Debug("start release");

    if (!claim(email.ID)) {
        logger.Info("release for email is in progress, skip");
        return base::Ok();
    }
    // Gives the claim back on every way out. It is set up only after claim succeeded, so a caller
    // that was turned away cannot drop the claim of the release still running.
    struct Unclaim {
        DefaultEmailController* c;
        const std::string& id;
        ~Unclaim() { c->unclaim(id); }
    } unclaimOnExit{this, email.ID};

    // Limited releases of one doer run one at a time, from the count to the record, so that concurrent batches
    // cannot all pass the same count.
    const bool limited = email.Direction == "out" && doer != kRootUser;
    std::unique_lock<base::Mutex> doerGuard;  // guards no member: the count in the database
    std::shared_ptr<base::Mutex> doerMu;
    std::optional<models::ReleasesStat> stat;
    if (limited) {
        doerMu = doerLock(std::string(doer));
        doerGuard = std::unique_lock(*doerMu);
        SV_ASSIGN_OR_RETURN(auto got, models::GetReleasesStatForAccount(std::string(doer)));
        // With a limit of 10, a count of 9 still passes and a count of 10 is blocked; a limit of 0
        // blocks every one. ErrReleaseBlocked() is kept as the cause, by which releaseWorker tells
        // this case from real failures.
        if (got.Count >= got.HourlyLimit) {
            return base::Fail(base::Wrap(ErrReleaseBlocked(), "release is prophibitted for account {}, hourly limit {}",
                                         doer, got.HourlyLimit));
        }
        // Kept for the end: a filled stat is also the sign that this release has to be recorded.
        stat = std::move(got);
    }

    auto path = helpers::BuildFilePath(rootDir_, email.ID);
    if (!path) {
        return base::Fail(base::Wrap(path.error(), "failed to build full path for email {}", email.ID));
    }

    // Stored as sent; the MTA must get each as a single address.
    for (const auto& rcpt : email.Recipients) {
        // One recipient that fails the check stops the whole release before the MTA is called, so
        // the others do not get the message either.
        SV_TRY(exim::CheckRecipient(rcpt));
    }

    std::shared_ptr<const exim::Client> mta;
    {
        // The lock covers only the copy of the pointer. Sending runs without it, and the copy
        // keeps this client alive until the release is done, even if deps_.exim is exchanged
        // meanwhile.
        base::MutexLock lock(eximMu_);
        mta = deps_.exim;
    }
    if (auto st = mta->SendEmail(*path, email.Sender, email.Recipients); !st) {
        return base::Fail(base::Wrap(st.error(), "failed to send email {}", email.ID));
    }
    logger_.Debug("email was sent using exim", {log::String("releaseDoer", std::string(doer))});

    {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPostAndLearnTimeout);
        // The post runs in its own thread while this one teaches rspamd, so the two together take
        // as long as the slower one. The thread uses locals of this function by reference and must
        // end before they do.
        std::jthread post([&, ctx = ctx] {
            if (auto st = dumpEmail(ctx, doer, *path, email); !st) {
                sentry::LogErrorAndCaptureException(logger, "failed to dump email to the ostrel", st.error());
            }
        });
        if (auto st = deps_.rspamd->LearnHam(ctx, *path); !st) {
            sentry::LogErrorAndCaptureException(logger, "learn ham failed", st.error());
        }
        // Joined before the cancel: the other way round, a post still under way would be cut off
        // as soon as the ham lesson was finished.
        post.join();
        cancel();
    }

    std::optional<base::Error> lastErr;
    // The message is already delivered, so the removal is tried up to ten times rather than given
    // up at the first error. With delays of at most 1999 ms the sleeps add up to less than 20
    // seconds, during which the claim, and for a limited doer the doer's lock, stay held.
    for (int attempt = 1; attempt <= kRemoveTries; ++attempt) {
        auto st = deps_.removeEmail(email);
        if (st) {
            // Forgets the error of an earlier try, which would otherwise be returned although the
            // removal worked in the end.
            lastErr.reset();
            break;
        }
        lastErr = st.error();
        const auto delay = randomDelay();
        logger.Error("failed to remove email from DB, sleep and retry",
                     {log::Int("attempt", attempt), log::Duration("delay", delay), log::Err(st.error())});
        deps_.sleep(delay);
    }
    if (lastErr) {
        // The text says that the message did go out, since the caller gets an error for something
        // the recipients already have.
        return base::Fail(base::Errorf("email has been released, but failed to remove email from DB: {}", *lastErr));
    }

    // Recorded while the doer's lock is still held, so the next limited release of this doer reads
    // its count only after the insert. A failed insert does not turn the release into an error.
    if (stat) {
        if (auto st = stat->Insert(); !st) {
            sentry::LogErrorAndCaptureException(logger, "failed to update release stat table", st.error());
        }
    }
    return base::Ok();
}

void DefaultEmailController::releaseWorker(std::string_view doer, const std::vector<models::Email>& work,
                                           std::atomic<size_t>& next, std::vector<ReleaseResult>& results,
                                           base::Mutex& resultsMu) {
    // fetch_add gives each index to exactly one worker. With 4 workers and 6 messages, indexes 0
    // to 5 are handed out as workers become free, and each worker stops at its first number of 6
    // or more.
    for (size_t i = next.fetch_add(1); i < work.size(); i = next.fetch_add(1)) {
        const models::Email& email = work[i];
        auto st = releaseEmail(doer, email);
        const log::Logger logger =
            logger_.With({log::String("emailId", email.ID), log::String("releaseDoer", std::string(doer))});
        ReleaseResult res{.EmailId = email.ID, .Err = std::nullopt};
        if (!st) {
            logger.Error("failed to release email", {log::Err(st.error())});
            // Reaching the hourly limit is an expected answer to the user, so it is logged and
            // returned but not captured in Sentry.
            if (!base::Is(st.error(), ErrReleaseBlocked())) sentry::CaptureException(st.error());
            res.Err = st.error();
        } else {
            logger.Debug("release success");
        }
        // Taken only for the append, so that the workers do not wait for each other's releases.
        base::MutexLock lock(resultsMu);
        results.push_back(std::move(res));
    }
    logger_.Debug("exit release worker");
}

// Looks up the messages once, then lets a few workers share the list. Ids that the search does not
// return get no entry in the results, so there can be fewer results than ids; an error of a single
// message stays in its own entry and does not stop the batch.
base::Result<std::vector<ReleaseResult>> DefaultEmailController::BatchRelease(std::string_view doer,
                                                                              const std::vector<std::string>& ids) {
    if (ids.empty()) {
        logger_.Info("nothing to release: ids is empty");
        return std::vector<ReleaseResult>{};
    }
    models::EmailParams params;
    params.IDs = ids;
    params.WithoutCount = true;
    // The owner is part of the search itself, so for a doer other than root a message of someone
    // else counts as not found.
    if (doer != kRootUser) params.AccountName = std::string(doer);
    auto found = params.Select();
    if (!found) {
        return base::Fail(base::Wrap(found.error(), "failed to get email(s): {}", base::FormatList(ids)));
    }
    if (found->Items.empty()) {
        // A request names up to a megabyte of ids: the line names the first few and counts them all.
        constexpr size_t kNamed = 16;
        logger_.Info("nothing to release, check the ids",
                     {log::Strings("emailIDs", {ids.begin(), ids.begin() + std::min(ids.size(), kNamed)}),
                      log::Int("count", static_cast<int64_t>(ids.size()))});
        return base::Fail(ErrNothingToRelease());
    }

    const std::vector<models::Email>& work = found->Items;
    std::vector<ReleaseResult> results;
    results.reserve(work.size());
    base::Mutex resultsMu;
    std::atomic<size_t> next{0};
    {
        // The end of this block joins the workers. They use work, next, results and the mutex by
        // reference, and results may be returned only once the last of them has stopped appending.
        std::vector<std::jthread> workers;
        // No more threads than messages: a batch of one starts one worker, a batch of 50 starts
        // four.
        const size_t n = std::min(kMaxReleaseWorkers, work.size());
        workers.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            workers.emplace_back([&] { releaseWorker(doer, work, next, results, resultsMu); });
        }
    }
    return results;
}

}  // namespace sv::controllers
