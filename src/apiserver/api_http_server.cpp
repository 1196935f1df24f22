/*
 * Builds the API server, binds its route steps and runs it on a Unix socket and a TCP address
 * until its context ends or a listener fails. Accepted Unix connections are checked by peer
 * credentials and entered in the connection registry, and the connection-state callback takes them
 * out again. Requests from both listeners go through one router, which must be set before Run.
 * Whatever triggers the stop, shutdown drains once, and Run waits for that drain before it
 * returns.
 */
#include "apiserver/api_http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include "apiserver/conn_limits.h"
#include "apiserver/conn_registry.h"
#include "base/file_mode.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/thread_annotations.h"
#include "base/trusted_dir.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "helpers/peer_cred.h"
#include "log/log.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace {

// The Unix-socket listener whose connections are registered: a connection's key is its remote address. A
// connection beyond its user's bound is closed at once, with one warning per user and minute at most.
class connSaveListener final : public Listener {
public:
    explicit connSaveListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}

    // Loops past connections it turns away, so one bad peer does not end the serving loop; an
    // error is returned only when the inner listener itself fails.
    base::Result<AcceptedConn> Accept() override {
        for (;;) {
            auto c = inner_->Accept();
            if (!c) return c;
            auto cred = helpers::GetPeerCred(c->fd);
            if (!cred) {
                log::Instance().Warn("failed to get peer credentials, connection closed", {log::Err(cred.error())});
                ::close(c->fd);
                continue;
            }
            // The generated key doubles as the connection's remote address. connStateEvent
            // receives that same string and uses it to delete the registry entry, so the two must
            // stay identical.
            std::string key = conns::NewKey();
            if (!connRegistry().admit(key, c->fd, cred->uid)) {
                ::close(c->fd);
                warnRefused(cred->uid);
                continue;
            }
            // The key is moved only after admit has used it.
            c->remoteAddr = std::move(key);
            c->privileged = cred->uid == 0;
            c->uid = cred->uid;
            return c;
        }
    }
    void Close() override { inner_->Close(); }
    std::string Addr() const override { return inner_->Addr(); }

private:
    // The stored time is that of the last warning, not of the last refusal, so a steady stream of
    // refusals still warns again. Refusals of one user at 0, 30 and 61 seconds give warnings at 0
    // and 61.
    void warnRefused(uid_t uid) {
        const auto now = std::chrono::steady_clock::now();
        auto [it, fresh] = lastWarn_.try_emplace(uid, now);
        if (!fresh) {
            if (now - it->second < std::chrono::minutes(1)) return;
            it->second = now;
        }
        log::Instance().Warn("too many connections from one user, connection closed",
                             {log::Int("uid", uid), log::Int("limit", kMaxConnsPerUid)});
    }

    std::unique_ptr<Listener> inner_;
    // Accept runs on one thread only.
    std::map<uid_t, std::chrono::steady_clock::time_point> lastWarn_;
};

}  // namespace

// A function-local static is built on first use, so it does not depend on the initialization order
// of other source files. Run wraps it to mark the case where the socket path is taken.
const base::Error& ErrSocketInUse() {
    static const base::Error e("socket file belongs to a running server");
    return e;
}

// The bound step keeps a reference to the server, so it must not outlive it. The router holding
// these steps belongs to that server, and each request locks a shared pointer while it runs.
Middlewares Step::Bind(APIHTTPServer& s) const {
    if (method_) {
        auto m = method_;
        return [&s, m](helpers::ResponseWriter& w, Request& r) { return (s.*m)(w, r); };
    }
    return function_;
}

base::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(std::string apiVersion, std::string address,
                                                              std::string socketAddr, std::string /*rspamdToken*/,
                                                              std::shared_ptr<controllers::EmailController> ctrl,
                                                              ServerDeps deps) {
    // The constructor is private, which rules out make_shared. A shared pointer must own the
    // object before Run, because shared_from_this relies on it.
    std::shared_ptr<APIHTTPServer> s(new APIHTTPServer());
    s->userProvider_ = deps.userProvider ? std::move(deps.userProvider) : users::NewUserProvider();
    s->rspamdClient_ = deps.rspamdClient ? std::move(deps.rspamdClient) : rspamd::NewClient();
    s->logger_ = log::Instance().With({log::String("component", "APIHTTPServer")});
    s->apiVersion_ = std::move(apiVersion);
    s->socketAddr_ = std::move(socketAddr);
    s->ctrl_ = std::move(ctrl);
    s->samples_ = deps.samples ? std::move(deps.samples) : DefaultCallSampleSink();
    s->selectEmails_ = deps.selectEmails
                           ? std::move(deps.selectEmails)
                           : [](models::EmailParams& p) -> base::Result<models::EmailResponse> { return p.Select(); };

    // A request holds the server for as long as it runs; the listeners never keep it alive on their own.
    std::weak_ptr<APIHTTPServer> weak = s;
    // The server owns srv_, which owns this handler; capturing a shared pointer here would form a
    // cycle that is never freed. If the server is already gone, the response is aborted.
    s->srv_ = std::make_unique<HttpServer>(
        [weak](Response& w, Request& r) {
            if (auto self = weak.lock()) {
                self->ServeHTTP(w, r);
            } else {
                w.Abort();
            }
        },
        &APIHTTPServer::connStateEvent);

    SV_ASSIGN_OR_RETURN(auto am, activitymonitor::HewHTTPAPI());
    s->activityMonitorHTTPAPI_ = std::move(am);

    SV_ASSIGN_OR_RETURN(auto router, SetupRouter(*s));
    s->router_ = std::move(router);
    s->address_ = std::move(address);
    return s;
}

void APIHTTPServer::ServeHTTP(Response& w, Request& r) const { router_->ServeHTTP(w, r); }

// Frees the registry entry made by admit, and with it the place counted against the user's bound.
// A hijacked connection is released as well as a closed one.
void APIHTTPServer::connStateEvent(const std::string& remoteAddr, ConnState state) {
    if (state == ConnState::Hijacked || state == ConnState::Closed) connRegistry().del(remoteAddr);
}

void APIHTTPServer::shutdown() {
    bool expected = false;
    // The context thread, the Unix listener's thread and Run may all get here; the exchange lets
    // one through. The flag is set before the listeners are stopped, so a Serve call that returns
    // because of this stop already sees it and is not logged as a failure.
    if (!isShutdown_.compare_exchange_strong(expected, true)) return;
    auto st = srv_->Shutdown(base::Clock::now() + kShutdownTimeout);
    if (st) {
        log::Instance().Info("server has been shutdown");
    } else {
        log::Instance().Info("server has been shutdown", {log::Err(st.error())});
    }
    {
        // Set under the mutex so that waitShutdown cannot test the flag, miss the notification and
        // then sleep for good.
        base::MutexLock lock(shutdownMu_);
        shutdownDone_ = true;
    }
    shutdownCv_.notify_all();
}

// Needed because a second caller of shutdown returns at once while the first may still be
// draining.
void APIHTTPServer::waitShutdown() {
    base::MutexLock lock(shutdownMu_);
    lock.Wait(shutdownCv_, [&]() REQUIRES(shutdownMu_) { return shutdownDone_; });
}

base::Status APIHTTPServer::Run(const base::Context& ctx) {
    const auto runLogger = logger_.With(
        {log::String("method", "Run"), log::String("socketAddress", socketAddr_), log::String("tcpPort", address_)});
    runLogger.Info("starting server", {log::String("apiVersion", apiVersion_)});

    // The detached thread holds a shared pointer, so the server lives at least until ctx ends,
    // even if Run has returned earlier after a listener failure. Its late call to shutdown then
    // does nothing.
    std::thread([self = shared_from_this(), ctx] {
        ctx.Wait();
        self->shutdown();
    }).detach();

    // Each listener failure is logged once, here; the caller only learns that the start or the serving failed.
    auto failed = [&](std::string_view msg, const base::Error& err) {
        sentry::LogErrorAndCaptureException(runLogger, msg, err);
        return base::Fail(err);
    };

    const std::string socketDir = base::ParentDir(socketAddr_);
    struct stat dirBefore {};
    // Recorded before the directory is made, so that the access warning below concerns a directory
    // missing until now and not one an administrator had set up.
    const bool dirExisted = ::stat(socketDir.c_str(), &dirBefore) == 0;
    if (auto st = base::MkdirAllUmasked(socketDir, 0777); !st) {
        return failed("error creating socket directory", st.error());
    }
    // Checked again now that it exists: what was missing at start may have been made by someone else meanwhile.
    if (auto st = base::CheckTrustedDir("socket directory", socketDir, ::geteuid()); !st) {
        return failed("error creating socket directory", st.error());
    }
    base::UniqueFd dirFd(::open(socketDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return failed("error creating socket directory", base::PathError("open", socketDir, errno));
    // With a umask of 022 the mode becomes 0755 and nothing is logged; with 027 it becomes 0750,
    // the execute bit for others is gone and the warning appears.
    if (struct stat made{}; !dirExisted && ::fstat(dirFd.get(), &made) == 0 && (made.st_mode & S_IXOTH) == 0) {
        // The umask took the others' way in: only root (and the group, if it may pass) reaches the socket.
        runLogger.Warn(
            "socket directory made without access for other users, so they cannot reach the socket",
            {log::String("path", base::AbsolutePath(socketDir)), log::String("mode", base::ModeText(made.st_mode))});
    }
    struct stat st {};
    if (::stat(socketAddr_.c_str(), &st) == 0) {
        // Another service's live socket stays: removing it would cut that service off its local callers.
        auto server = UnixSocketServer(socketAddr_);
        // Three outcomes: an error means it is unclear whether anyone answers, and the start is
        // refused; a value means a live server, also refused; an empty value means a leftover
        // file, which is removed.
        if (!server) {
            return base::Fail(base::Wrapf(ErrSocketInUse(), "cannot tell whether a server answers on {}: {}",
                                          socketAddr_, server.error()));
        }
        if (*server) {
            // The process id is named only when it is above 0; otherwise the message goes without
            // it.
            const std::string holder = **server > 0 ? fmt::format(" (pid {})", **server) : "";
            return base::Fail(base::Wrapf(ErrSocketInUse(),
                                          "a server answers on {}{}: stop it or give Server.SocketAddress another path",
                                          socketAddr_, holder));
        }
        runLogger.Warn("socket file already exist, removing it");
        if (::remove(socketAddr_.c_str()) != 0) {
            return failed("error removing previous socket file", base::PathError("remove", socketAddr_, errno));
        }
    }
    // Every local user may connect; the process's file-creation mask stays as it is.
    auto unixListener = ListenUnix(socketAddr_, 0666, dirFd.get());
    if (!unixListener) return failed("failed to create unix listener", unixListener.error());
    // Only the file this server bound goes on the way out, not one a later service put at the path.
    struct stat bound {};
    // Device and inode, taken right after binding, identify the file later. lstat looks at the
    // path itself and does not follow a symbolic link.
    const bool haveBound = ::lstat(socketAddr_.c_str(), &bound) == 0;
    // Every connection holds a descriptor and a thread: all of them together stay below both limits.
    const auto cap = CurrentConnectionCap(config::Instance().Storage.MaxConnections);
    // The cap and the token check are set before either listener starts serving.
    srv_->SetConnectionCap(static_cast<size_t>(cap.cap));
    srv_->SetTokenCheck(CarriesRspamdToken);
    runLogger.Info("connections capped", {log::Int("limit", cap.cap), log::Int("openFilesLimit", cap.openFiles),
                                          log::Int("threadsLimit", cap.threads)});

    // Runs on every return from here on, including a failed TCP listener. It is declared before
    // the Unix thread, so on the normal path the file goes after that thread has been joined.
    struct RemoveSocket {
        const std::string& path;
        bool known;
        struct stat ours;
        ~RemoveSocket() {
            struct stat now {};
            if (known && (::lstat(path.c_str(), &now) != 0 || now.st_dev != ours.st_dev || now.st_ino != ours.st_ino)) {
                return;
            }
            ::remove(path.c_str());
        }
    } removeSocket{socketAddr_, haveBound, bound};

    // Set up before the Unix thread starts, so a failure can return directly: destroying a thread
    // that is still joinable would terminate the process.
    auto tcpListener = ListenTCP(address_);
    if (!tcpListener) return failed("failed to create tcp listener", tcpListener.error());

    // Written by the Unix thread and read after join, which orders the two accesses without a
    // lock.
    std::optional<base::Error> unixFailure;
    std::thread unixTask([this, &runLogger, &unixFailure, l = std::move(*unixListener)]() mutable {
        auto err = srv_->Serve(std::make_unique<connSaveListener>(std::move(l)));
        if (isShutdown_.load()) {
            runLogger.Warn("unix listener stopped");
        } else {
            // Serve returning outside a shutdown counts as a failure even when it reports success,
            // so a cause is made up for that case.
            const base::Error cause = err ? base::Error("unix listener stopped serving") : err.error();
            sentry::LogErrorAndCaptureException(runLogger, "failed to start unix listener", cause);
            unixFailure = cause;
            // Stops the TCP listener too; otherwise Run would stay blocked in its own Serve call
            // with the Unix socket dead.
            shutdown();
        }
    });

    std::optional<base::Error> tcpFailure;
    // TCP is served on Run's own thread, so this call blocks until the listener stops.
    auto served = srv_->Serve(std::move(*tcpListener));
    if (isShutdown_.load()) {
        runLogger.Warn("tcp listener stopped");
    } else {
        tcpFailure = served ? base::Error("tcp listener stopped serving") : served.error();
        sentry::LogErrorAndCaptureException(runLogger, "failed to start tcp listener", *tcpFailure);
        shutdown();
    }
    waitShutdown();
    unixTask.join();
    // If both listeners failed before either had begun the shutdown, the TCP error is returned;
    // the Unix one has been logged already.
    if (tcpFailure) return base::Fail(*tcpFailure);
    if (unixFailure) return base::Fail(*unixFailure);
    return base::Ok();
}

}  // namespace sv::apiserver
