#include "base/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "base_http/test_server.h"
#include "testing/status.h"

namespace sv::base {
namespace {

using namespace std::chrono_literals;
using sv::testing::SeenRequest;
using sv::testing::TestServer;
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/sv-http-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void okJSON(int fd, const SeenRequest&, TestServer&) {
    TestServer::Respond(fd, 200, "OK", {{"Content-Type", "application/json"}, {"X-Sentry-Rate-Limits", "60:error"}},
                        R"({"ok":true})");
}

// A port with nobody listening on it.
int closedPort() {
    TestServer s([](int, const SeenRequest&, TestServer&) {});
    return s.Port();
}

TEST(HttpClient, GetOverTCP) {
    TestServer server(okJSON);
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.method = "GET", .url = server.BaseURL() + "/a/b?x=1"});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(r->headers.Get("content-type"), "application/json");
    EXPECT_EQ(r->headers.Get("x-sentry-rate-limits"), "60:error");
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/a/b?x=1");
    EXPECT_FALSE(seen[0].headers.Has("Accept"));
    EXPECT_FALSE(seen[0].headers.Has("Content-Type"));
    EXPECT_FALSE(seen[0].headers.Has("Expect"));
}

TEST(HttpClient, PostOverUnixSocket) {
    TempDir dir;
    std::string sock = dir.path("ctl.sock");
    TestServer server([](int fd, const SeenRequest&, TestServer&) { TestServer::Respond(fd, 201, "Created", {}, ""); },
                      sock);
    HttpClient client;
    HttpRequest req{.method = "POST",
                    .url = "http://localhost/learnham",
                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Custom", "v"}},
                    .body = "raw message body",
                    .unixSocket = sock};
    auto r = client.Do(Context::Background(), req);
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "");
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/learnham");
    EXPECT_EQ(seen[0].headers.Get("Host"), "localhost");
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].headers.Get("X-Custom"), "v");
    EXPECT_EQ(seen[0].headers.Get("Content-Length"), "16");
    EXPECT_EQ(seen[0].body, "raw message body");
    EXPECT_FALSE(seen[0].headers.Has("Expect"));
}

TEST(HttpClient, MethodsAndEmptyBodies) {
    TestServer server(okJSON);
    HttpClient client;
    for (std::string m : {"PUT", "DELETE", "PATCH", "POST"}) {
        auto r = client.Do(Context::Background(), HttpRequest{.method = m, .url = server.BaseURL() + "/x"});
        SV_EXPECT_OK(r) << m;
    }
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[2].method, "PATCH");
    EXPECT_EQ(seen[3].method, "POST");
    EXPECT_EQ(seen[3].headers.Get("Content-Length"), "0");
}

TEST(HttpClient, BodyFromAFile) {
    TempDir dir;
    std::string path = dir.path("msg.eml");
    std::string content;
    for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + "\r\n";  // a few MB
    std::ofstream(path, std::ios::binary) << content;
    TestServer server(okJSON);
    HttpClient client;
    auto r = client.Do(Context::Background(),
                       HttpRequest{.method = "POST", .url = server.BaseURL() + "/learnham", .bodyFile = path});
    SV_ASSERT_OK(r);
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.size(), content.size());
    EXPECT_TRUE(seen[0].body == content);

    auto missing = client.Do(
        Context::Background(),
        HttpRequest{.method = "POST", .url = server.BaseURL() + "/learnham", .bodyFile = dir.path("none.eml")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "open " + dir.path("none.eml") + ": no such file or directory");
}

TEST(HttpClient, ChunkedAnswerAndInterimStatus) {
    TestServer server([](int fd, const SeenRequest&, TestServer&) {
        TestServer::WriteAll(fd,
                             "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                             "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\nX-Final: 2\r\n\r\n"
                             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    });
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.url = server.BaseURL() + "/"});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, "hello world");
    EXPECT_FALSE(r->headers.Has("X-Interim"));
    EXPECT_EQ(r->headers.Get("X-Final"), "2");
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
    TestServer server([](int fd, const SeenRequest&, TestServer&) {
        TestServer::Respond(fd, 500, "Internal Server Error", {}, R"({"error":"boom"})");
    });
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.method = "POST", .url = server.BaseURL() + "/statreset"});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"error":"boom"})");
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    TestServer server([](int fd, const SeenRequest&, TestServer&) {
        TestServer::Respond(fd, 302, "Found", {{"Location", "/elsewhere"}}, "");
    });
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.url = server.BaseURL() + "/here"});
    SV_ASSERT_OK(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(server.Seen().size(), 1u);
}

TEST(HttpClient, MissingUnixSocket) {
    TempDir dir;
    std::string sock = dir.path("rspamd.sock");
    HttpClient client;
    auto r = client.Do(Context::Background(),
                       HttpRequest{.method = "POST", .url = "http://unix/learnham", .unixSocket = sock});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "Post \"http://unix/learnham\": dial unix " + sock + ": connect: no such file or directory");
    EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
}

TEST(HttpClient, UnixSocketWithoutListener) {
    TempDir dir;
    std::string sock = dir.path("dead.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);  // the file stays, nobody listens
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.url = "http://unix/statreset", .unixSocket = sock});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"http://unix/statreset\": dial unix " + sock + ": connect: connection refused");
    EXPECT_EQ(ErrnoOf(r.error()), ECONNREFUSED);
}

TEST(HttpClient, TCPConnectionRefused) {
    int port = closedPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v2/send-message/stat";
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.method = "POST", .url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(HttpClient, PasswordsAreMaskedInFailures) {
    int port = closedPort();
    HttpClient client;
    auto r = client.Do(Context::Background(),
                       HttpRequest{.url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("\"http://user:xxxxx@127.0.0.1:"), std::string::npos) << r.error().Text();
}

TEST(HttpClient, UnsupportedScheme) {
    HttpClient client;
    auto r = client.Do(Context::Background(), HttpRequest{.url = "ftp://example.invalid/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), R"(Get "ftp://example.invalid/x": unsupported protocol scheme "ftp")");
}

TEST(HttpClient, DeadlineEndsAStalledRequest) {
    TestServer server([](int fd, const SeenRequest& req, TestServer& s) {
        s.Stall(10s);
        okJSON(fd, req, s);
    });
    HttpClient client;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    std::string url = server.BaseURL() + "/envelope/";
    auto r = client.Do(ctx, HttpRequest{.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": context deadline exceeded");
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
}

TEST(HttpClient, CancelEndsAStalledRequest) {
    TempDir dir;
    std::string sock = dir.path("s.sock");
    TestServer server(
        [](int fd, const SeenRequest& req, TestServer& s) {
            s.Stall(10s);
            okJSON(fd, req, s);
        },
        sock);
    HttpClient client;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(50ms);
        c();
    });
    auto r = client.Do(ctx, HttpRequest{.url = "http://unix/zavozedi", .unixSocket = sock});
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"http://unix/zavozedi\": context canceled");
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(HttpClient, EndedContextSendsNothing) {
    TestServer server(okJSON);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    HttpClient client;
    auto r = client.Do(ctx, HttpRequest{.url = server.BaseURL() + "/"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
    EXPECT_TRUE(server.Seen().empty());
}

TEST(HttpClient, OwnTimeoutReadsAsClientTimeout) {
    TestServer server([](int fd, const SeenRequest& req, TestServer& s) {
        s.Stall(10s);
        okJSON(fd, req, s);
    });
    HttpClient client;
    std::string url = server.BaseURL() + "/statreset";
    auto r = client.Do(Context::Background(), HttpRequest{.method = "POST", .url = url, .timeout = 100ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "Post \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
}

TEST(HttpClient, PeerHangsUpWithoutAnswer) {
    TestServer server([](int, const SeenRequest&, TestServer&) {});
    HttpClient client;
    std::string url = server.BaseURL() + "/x";
    auto r = client.Do(Context::Background(), HttpRequest{.url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": EOF");
    EXPECT_TRUE(Is(r.error(), ErrEOF()));
}

TEST(HttpClient, AnswerCutShort) {
    TestServer server([](int fd, const SeenRequest&, TestServer&) {
        TestServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
    });
    HttpClient client;
    std::string url = server.BaseURL() + "/x";
    auto r = client.Do(Context::Background(), HttpRequest{.url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": unexpected EOF");
    EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF()));
}

TEST(HttpClient, ProxySettingsDoNotReachLocalPeers) {
    TempDir dir;
    std::string sock = dir.path("p.sock");
    TestServer unixServer(okJSON, sock);
    TestServer tcpServer(okJSON);
    int deadPort = closedPort();
    std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    HttpClient client;
    auto viaUnix = client.Do(Context::Background(), HttpRequest{.url = "http://example.com/x", .unixSocket = sock});
    auto viaTCP = client.Do(Context::Background(), HttpRequest{.url = tcpServer.BaseURL() + "/x"});
    unsetenv("http_proxy");
    unsetenv("HTTPS_PROXY");
    SV_ASSERT_OK(viaUnix);
    SV_ASSERT_OK(viaTCP);
}

TEST(HttpClient, ConcurrentRequests) {
    TestServer server(okJSON);
    HttpClient client;
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&] {
            auto r = client.Do(Context::Background(), HttpRequest{.url = server.BaseURL() + "/c"});
            if (r && r->status == 200) ++ok;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace sv::base
