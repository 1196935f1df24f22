// Run on real listeners: the socket file, both listeners, the identity of a Unix-socket peer, the stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "apiserver/conn_registry.h"
#include "apiserver/fakes.h"
#include "apiserver/raw_client.h"
#include "testing/status.h"

namespace sv::apiserver {
namespace {

using namespace std::chrono_literals;
using testing::LogFile;
using testing::RawClient;

int freePort() {
    auto l = ListenTCP("127.0.0.1:0");
    auto addr = (*l)->Addr();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// A server on a socket under a scratch directory and a free TCP port, its peers all "alice".
class RunTest : public ::testing::Test {
protected:
    // Returns as soon as Run has been launched, not once the server listens. A test that connects
    // must call WaitListening() first, and one that expects a failed start waits on running_. An
    // empty address picks a free loopback port; either way tcp_ keeps the address for later
    // checks.
    void Start(std::string address = "") {
        config::Instance().Server.RspamdToken = "tok123";
        tcp_ = address.empty() ? "127.0.0.1:" + std::to_string(freePort()) : address;
        ServerDeps deps;
        // The uid is ignored, so the outcome does not depend on the account that runs the tests.
        deps.userProvider =
            std::make_shared<users::socketUserProvider>([](uid_t) { return base::Result<std::string>("alice"); });
        deps.rspamdClient = std::make_shared<rspamd::MemoryClient>();
        deps.samples = std::make_shared<testing::RecordingSink>();
        // Records which accounts get as far as the mail selection, so a test can tell a served
        // request from one refused earlier. It captures the fixture and runs while the server
        // does, hence the lock.
        deps.selectEmails = [this](models::EmailParams& p) -> base::Result<models::EmailResponse> {
            std::lock_guard lock(mu_);
            accounts_.push_back(p.AccountName);
            return models::EmailResponse{};
        };
        auto s = NewAPIHTTPServer("v1", tcp_, socket_, "tok123", std::make_shared<testing::FakeEmailController>(),
                                  std::move(deps));
        SV_ASSERT_OK(s);
        server_ = *s;
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        cancel_ = cancel;
        // std::launch::async forces a thread of its own; a deferred task would not start until
        // get(), and wait_for() would never report it ready. The captures are copies, so Run does
        // not depend on the locals of Start().
        running_ = std::async(std::launch::async, [srv = server_, ctx = ctx] { return srv->Run(ctx); });
    }
    // Tries up to 500 times with 10 ms between, about 5 s. Both clients are made in the same try
    // block, so one listener being up is not enough. FAIL() leaves just this helper, not the
    // calling test.
    void WaitListening() {
        for (int i = 0; i < 500; ++i) {
            try {
                RawClient u(socket_);
                RawClient t(tcp_);
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(10ms);
            }
        }
        FAIL() << "not listening";
    }
    // Leaves the result in running_, so the caller can still fetch it with get().
    void Stop() {
        cancel_();
        ASSERT_EQ(running_.wait_for(15s), std::future_status::ready);
    }
    // Covers tests that a failed assertion ends early. The destructor of a future from std::async
    // blocks until its task returns, so a run nobody cancelled would hang there. valid() is false
    // when Start() never launched a run or when the test has already taken the result with get().
    void TearDown() override {
        if (running_.valid() && running_.wait_for(0s) != std::future_status::ready) Stop();
    }

    LogFile log_;
    sv::testing::TempDir dir_;
    // Built from dir_, which must stay declared above it. Start() does not create "deep/er", so a
    // test that skips this leaves it to the server.
    std::string socket_ = dir_.File("deep/er/api.sock");
    std::string tcp_;
    std::shared_ptr<APIHTTPServer> server_;
    base::CancelFunc cancel_;
    std::future<base::Status> running_;
    // Guards accounts_. Both are destroyed before running_ and server_, so the run has to be over
    // by the end of TearDown().
    std::mutex mu_;
    std::vector<std::string> accounts_;
};

TEST_F(RunTest, ServesBothListenersAndStopsOnce) {
    std::filesystem::create_directories(dir_.File("deep/er"));
    // An ordinary file at the path stands for a leftover: the server must replace it with a socket
    // and log one warning.
    std::ofstream(socket_) << "stale";
    // With this mask a plain bind would give at most 0755, without write access for group and
    // others, so the 0666 checked below has to be set explicitly. The mask belongs to the whole
    // process and is put back only after the server thread has made its socket.
    const mode_t old = ::umask(022);
    Start();
    WaitListening();
    ::umask(old);

    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(log_.Lines({"WARN", "socket file already exist, removing it"}).size(), 1u);

    // The socket peer is known by its credentials; over TCP the same route is refused.
    RawClient u(socket_);
    u.Send("GET /quarantine/api/v1/accounts/alice/emails HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto ok = u.ReadResponse();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status(), 200);
    RawClient t(tcp_);
    t.Send("GET /quarantine/api/v1/accounts/alice/emails HTTP/1.1\r\nHost: x\r\n\r\n");
    auto refused = t.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status(), 401);
    // Goes over the connection that just got the 401: a refusal must not close it, and the health
    // route needs no identity.
    t.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto health = t.ReadResponse();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "{\n    \"Status\": \"ok\"\n}");
    {
        // Exactly one entry: the request refused over TCP never reached the selection.
        std::lock_guard lock(mu_);
        EXPECT_EQ(accounts_, (std::vector<std::string>{"alice"}));
    }

    Stop();
    SV_EXPECT_OK(running_.get());
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_EQ(log_.Lines({"WARN", "unix listener stopped"}).size(), 1u);
    EXPECT_EQ(log_.Lines({"WARN", "tcp listener stopped"}).size(), 1u);
    auto done = log_.Lines({"INFO", "server has been shutdown"});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].find("\"error\""), std::string::npos) << done[0];
    EXPECT_EQ(log_.Lines({"INFO", "starting server", R"("apiVersion": "v1")", "\"tcpPort\": \"" + tcp_}).size(), 1u);
}

TEST_F(RunTest, TakenPortStopsTheServerWithOneErrorLineNamingTheAddress) {
    // Stays open to the end of the test, so the server's bind to the same address has to fail.
    auto holder = ListenTCP("127.0.0.1:0");
    SV_ASSERT_OK(holder);
    Start((*holder)->Addr());
    ASSERT_EQ(running_.wait_for(15s), std::future_status::ready);
    const auto served = running_.get();
    ASSERT_FALSE(served.has_value());
    const std::string want = "listen tcp " + tcp_ + ": bind: address already in use";
    EXPECT_EQ(served.error().Text(), want);
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_EQ(log_.Lines({"server has been shutdown"}).size(), 0u) << "the start failed before serving";
    const auto errors = log_.Lines({"ERROR"});
    ASSERT_EQ(errors.size(), 1u) << log_.Text();
    EXPECT_NE(errors[0].find("failed to create tcp listener"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(want), std::string::npos) << errors[0];
    // Run has already returned, but the shutdown state follows the context, so it is cancelled
    // here and polled for up to about 5 s.
    cancel_();
    for (int i = 0; i < 500 && !server_->IsShutdown(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server_->IsShutdown());
}

// Another server's socket at the path: the start fails before the file is touched, and that server still answers.
TEST_F(RunTest, ALiveSocketIsNotTakenOver) {
    std::filesystem::create_directories(dir_.File("deep/er"));
    auto other = ListenUnix(socket_);
    SV_ASSERT_OK(other);
    // The inode is compared across the start, because a socket removed and bound again would have
    // the same path and type.
    struct stat before {};
    ASSERT_EQ(::stat(socket_.c_str(), &before), 0);
    Start();
    ASSERT_EQ(running_.wait_for(15s), std::future_status::ready);
    const auto served = running_.get();
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().Is(ErrSocketInUse()));
    // The pid is this process's own, since the test itself opened the other listener.
    EXPECT_EQ(served.error().Text(), "a server answers on " + socket_ + " (pid " + std::to_string(::getpid()) +
                                         "): stop it or give Server.SocketAddress another path");
    struct stat after {};
    ASSERT_EQ(::stat(socket_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(log_.Lines({"socket file already exist, removing it"}).empty());
    EXPECT_TRUE(log_.Lines({"ERROR"}).empty()) << log_.Text();
    RawClient stillThere(socket_);  // connects, or throws
    cancel_();
}

// Only the live socket yields a pid. A stale socket, a plain file and a missing path all give a
// successful result holding no pid, so "nobody answers" is not an error.
TEST(UnixSocketServerTest, TellsALiveSocketFromAStaleOneAndOtherFiles) {
    sv::testing::TempDir dir;
    const std::string live = dir.File("live.sock");
    auto l = ListenUnix(live);
    SV_ASSERT_OK(l);
    const std::string stale = dir.File("stale.sock");
    {
        auto s = ListenUnix(stale);
        SV_ASSERT_OK(s);
    }  // closed: the file stays, nobody answers
    std::ofstream(dir.File("plain")) << "x";
    struct Case {
        std::string path;
        std::optional<pid_t> want;
    };
    for (const Case& c : {Case{live, ::getpid()}, Case{stale, std::nullopt}, Case{dir.File("plain"), std::nullopt},
                          Case{dir.File("missing"), std::nullopt}}) {
        auto got = UnixSocketServer(c.path);
        SV_ASSERT_OK(got) << c.path;
        EXPECT_EQ(*got, c.want) << c.path;
    }
}

TEST_F(RunTest, SocketThatCannotBeMadeEndsRunAtOnce) {
    std::ofstream(dir_.File("file")) << "x";
    // Puts the socket below a regular file, so its directory cannot be created. It must be set
    // before Start(), which hands the path to the server.
    socket_ = dir_.File("file/api.sock");
    Start();
    ASSERT_EQ(running_.wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(running_.get().has_value());
    EXPECT_EQ(log_.Lines({"ERROR", "error creating socket directory", "not a directory"}).size(), 1u) << log_.Text();
    EXPECT_FALSE(server_->IsShutdown());  // the context watcher stops it once the caller ends the context
    // TearDown() will not cancel here, because get() has left running_ invalid.
    cancel_();
    for (int i = 0; i < 500 && !server_->IsShutdown(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server_->IsShutdown());
}

TEST_F(RunTest, ConnectionsHaveTheirOwnKeysWhileOpen) {
    std::promise<void> entered;
    Start();
    WaitListening();
    RawClient a(socket_), b(socket_);
    a.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    b.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    // A response proves that the server has taken up the connection, so both keys are in use
    // before they are looked up.
    ASSERT_TRUE(a.ReadResponse());
    ASSERT_TRUE(b.ReadResponse());
    // Two fresh keys follow the two in use: closing one never frees a key for another connection.
    const int last = std::stoi(conns::NewKey());
    EXPECT_NE(connRegistry().get(std::to_string(last - 1)), connRegistry().get(std::to_string(last - 2)));
    EXPECT_GE(connRegistry().get(std::to_string(last - 1)), 0);
    a.Close();
    // The server notices the close in its own time. The loop ends once either lookup turns
    // negative, the sign of a key that is no longer registered.
    for (int i = 0; i < 500 && connRegistry().get(std::to_string(last - 2)) >= 0 &&
                    connRegistry().get(std::to_string(last - 1)) >= 0;
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const bool oneGone =
        connRegistry().get(std::to_string(last - 2)) < 0 || connRegistry().get(std::to_string(last - 1)) < 0;
    EXPECT_TRUE(oneGone);
    // Client b is still connected, so an idle open connection must not hold up the stop beyond its
    // 15 s.
    Stop();
}

}  // namespace
}  // namespace sv::apiserver
