// Certificate checks against a real TLS server (the openssl tool's), skipped where the tool is missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/http_client.h"
#include "base/run_command.h"
#include "base_http/test_server.h"

namespace sv::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

TEST(HttpClientTLS, SelfSignedCertificateIsRefused) {
    const std::string openssl = "/usr/bin/openssl";
    if (!fs::exists(openssl)) GTEST_SKIP() << "no openssl tool";
    char tmpl[] = "/tmp/sv-tls-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto gen = RunCommand(Context::Background(),
                          Command{{openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/k.pem",
                                   "-out", dir + "/c.pem", "-days", "1", "-subj", "/CN=127.0.0.1"},
                                  "",
                                  std::nullopt});
    ASSERT_TRUE(gen.ok()) << gen.err;
    int port;
    {
        sv::testing::TestServer probe([](int, const sv::testing::SeenRequest&, sv::testing::TestServer&) {});
        port = probe.Port();
    }
    auto [serverCtx, stopServer] = WithCancel(Context::Background());
    std::thread server([&, ctx = serverCtx] {
        (void)RunCommand(ctx, Command{{openssl, "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert",
                                       dir + "/c.pem", "-key", dir + "/k.pem"},
                                      "",
                                      std::nullopt});
    });
    for (int i = 0; i < 200 && !canConnect(port); ++i) std::this_thread::sleep_for(10ms);

    HttpClient client;
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    auto r = client.Do(Context::Background(), HttpRequest{.url = url});
    stopServer();
    server.join();
    fs::remove_all(dir);
    ASSERT_FALSE(r) << r->status;
    EXPECT_EQ(r.error().Text(),
              "Get \"" + url + "\": tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

}  // namespace
}  // namespace sv::base
