// The HTTP layer on real sockets: malformed requests, keep-alive, 100-continue, bodies, the client going away,
// the shutdown.
#include "apiserver/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "apiserver/raw_client.h"
#include "testing/status.h"

namespace sv::apiserver {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// Opens with the line end of the status line and closes with the blank line before the body. There
// is no Content-Length, as the close marks the end of the body.
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// A server on a free port of 127.0.0.1 whose handler the test sets.
class HttpServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port. The address has to be read before the listener
    // moves into the serving thread, because it is gone from here afterwards.
    void SetUp() override {
        auto l = ListenTCP("127.0.0.1:0");
        SV_ASSERT_OK(l);
        addr_ = (*l)->Addr();
        // Connections may outlive the test by a moment: they reach only what they share.
        server_ = std::make_unique<HttpServer>(
            [shared = shared_](Response& w, Request& r) {
                // The handler is copied under the lock and run outside it. Run under the lock, a
                // handler that waits would block every other connection and Handle() too.
                HttpHandler h;
                {
                    std::lock_guard lock(shared->mu);
                    h = shared->handler;
                }
                h(w, r);
            },
            [shared = shared_](const std::string&, ConnState st) {
                std::lock_guard lock(shared->mu);
                shared->states.push_back(st);
            });
        // Serve() returns only when the server ends, so it needs a thread of its own. `mutable`
        // allows the listener to be moved out of the lambda.
        serving_ = std::async(std::launch::async,
                              [this, l = std::move(*l)]() mutable { return server_->Serve(std::move(l)); });
    }
    // The shutdown comes first, since get() would otherwise wait for a Serve() that does not end.
    // Serve() has no successful return here: it must end with ErrServerClosed, also when the test
    // did the shutdown itself.
    void TearDown() override {
        if (!shut_) (void)server_->Shutdown(base::Clock::now() + 5s);
        auto st = serving_.get();
        EXPECT_FALSE(st);
        if (!st) {
            EXPECT_TRUE(st.error().SameAs(ErrServerClosed()));
        }
    }
    // Takes effect with the next request; one already running keeps the copy it was started with.
    void Handle(HttpHandler h) {
        std::lock_guard lock(shared_->mu);
        shared_->handler = std::move(h);
    }
    // Reads up to the server's close, so it suits only requests after which the server closes the
    // connection.
    std::string Exchange(std::string_view request) {
        RawClient c(addr_);
        c.Send(request);
        return c.ReadAll();
    }

    std::string addr_;
    std::unique_ptr<HttpServer> server_;
    std::future<base::Status> serving_;
    // Held by shared_ptr, with a copy in each of the server's two callbacks, so it stays alive for
    // a connection that ends after the fixture.
    struct Shared {
        std::mutex mu;
        // Until a test calls Handle(), the answer is the method and the target, such as "GET /t".
        HttpHandler handler = [](Response& w, Request& r) { (void)w.Write(r.method + " " + r.target); };
        std::vector<ConnState> states;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // A test that calls Shutdown() sets this, so TearDown() does not call it again.
    bool shut_ = false;
};

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The body is passed separately because it can differ from the status, as with "501 Not
// Implemented" and "Unsupported transfer encoding".
std::string errorAnswer(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + std::string(kErrorHeaders) + std::string(body);
}

TEST_F(HttpServerTest, MalformedRequestsGetTheirFixedAnswersAndTheClose) {
    struct Case {
        std::string request, answer;
    };
    // Answers are compared whole, so an added header such as Date would fail them. A missing or
    // malformed Host is named in the answer, while a repeated Host or a bad target gets the bare
    // 400. The line limit counts header fields without the request line: Host plus kMaxHeaderLines
    // short ones is one too many.
    const Case cases[] = {
        {"BOGUS\r\n\r\n", errorAnswer("400 Bad Request", "400 Bad Request")},
        {"GET / HTTP/1.1\r\n\r\n",
         errorAnswer("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", errorAnswer("400 Bad Request", "400 Bad Request")},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         errorAnswer("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", errorAnswer("400 Bad Request", "400 Bad Request")},
        {"GET x HTTP/1.1\r\nHost: a\r\n\r\n", errorAnswer("400 Bad Request", "400 Bad Request")},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
         errorAnswer("505 HTTP Version Not Supported: unsupported protocol version",
                     "505 HTTP Version Not Supported: unsupported protocol version")},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         errorAnswer("501 Not Implemented", "Unsupported transfer encoding")},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         errorAnswer("501 Not Implemented", "Unsupported transfer encoding")},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n",
         errorAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        // One line more than a head may hold, and far more, well within the byte limit.
        {"GET / HTTP/1.1\r\nHost: a\r\n" + repeat("X:\r\n", kMaxHeaderLines) + "\r\n",
         errorAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        {"GET / HTTP/1.1\r\nHost: a\r\n" + repeat("X:\r\n", 200000) + "\r\n",
         errorAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
    };
    for (const auto& c : cases) {
        // A new connection for every case, as each of these answers ends with a close.
        RawClient client(addr_);
        try {
            client.Send(c.request);
        } catch (const std::exception&) {
            // the server may answer and close before a long request is all sent
        }
        EXPECT_EQ(client.ReadAll(), c.answer) << c.request.substr(0, 60);
    }
}

// The limit is on the whole head: single fields and targets far beyond 64 KiB are served, and the head's fields
// reach the handler as received, in order, repeated names included.
TEST_F(HttpServerTest, LongFieldsAndTargetsWithinTheHeadLimitAreServed) {
    // Answers three sizes: the target, then the first value of X-Big and of X-Rep, with 0 for a
    // field that is absent.
    Handle([](Response& w, Request& r) {
        std::string out = std::to_string(r.target.size());
        for (const auto& name : {"X-Big", "X-Rep"}) out += " " + std::to_string(r.headers.Get(name).size());
        (void)w.Write(out);
    });
    // Leaves 2048 bytes for the request line and the other fields, so the head comes close to its
    // limit but stays below.
    const std::string big(kMaxHeaderBytes - 2048, 'b');
    const std::string target = "/" + std::string(100 * 1024, 't');
    const std::string requests[] = {
        "GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\nX-Rep: 1\r\nX-Rep: 22\r\n\r\n",
        "GET " + target + " HTTP/1.1\r\nHost: a\r\nX-Big: 123\r\n\r\n",
        // As many lines as a head may hold.
        "GET /y HTTP/1.1\r\nHost: a\r\n" + repeat("X-Rep: 1\r\n", kMaxHeaderLines - 1) + "\r\n",
    };
    // "/x" counts 2, and X-Rep gives 1 because the first value "1" is taken and not "22". The
    // second target is 1 + 102,400 characters long. In the third request Host and the repeated
    // lines together reach the line limit exactly.
    const std::string bodies[] = {"2 " + std::to_string(big.size()) + " 1", std::to_string(target.size()) + " 3 0",
                                  "2 0 1"};
    // One connection carries all three requests, which also shows that a large head does not end
    // it.
    RawClient c(addr_);
    for (size_t i = 0; i < std::size(requests); ++i) {
        c.Send(requests[i]);
        auto r = c.ReadResponse();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK") << i;
        EXPECT_EQ(r->body, bodies[i]) << i;
    }
}

// Beyond the cap a connection is closed before anything is read from it; those served keep being served, and a
// connection that goes makes room.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    server_->SetConnectionCap(2);
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    // True after a full exchange; a connection closed before its answer gives false or throws.
    auto served = [&](RawClient& c) {
        c.Send(get);
        auto r = c.ReadResponse();
        return r && r->statusLine == "HTTP/1.1 200 OK";
    };
    auto first = std::make_unique<RawClient>(addr_);
    RawClient second(addr_);
    // Both must have been answered before the next ones connect: that proves the server has
    // accepted and counted them, so the cap is surely reached.
    ASSERT_TRUE(served(*first));
    ASSERT_TRUE(served(second));
    for (int i = 0; i < 3; ++i) {
        RawClient beyond(addr_);
        EXPECT_EQ(beyond.ReadAll(), "") << i;  // closed without an answer
    }
    EXPECT_TRUE(served(*first));
    first.reset();
    bool roomAgain = false;
    // Up to 200 tries with 10 ms between them, about two seconds at the least, because the server
    // notices the close of `first` in its own time.
    for (int i = 0; i < 200 && !roomAgain; ++i) {
        RawClient next(addr_);
        try {
            roomAgain = served(next);
        } catch (const std::exception&) {
            // still the old count: the close is seen by the server a moment later
        }
        if (!roomAgain) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(roomAgain);
    EXPECT_TRUE(served(second));
}

TEST_F(HttpServerTest, AnswersCarryDateAndLengthAndHttp10ClosesUnlessAsked) {
    Handle([](Response& w, Request& r) {
        if (r.target == "/empty") return;
        w.SetHeader("X-Target", r.target);
        (void)w.Write("hello");
    });
    RawClient c(addr_);
    // Both requests go out in one write, so the second lies in the server's buffer while the first
    // is answered.
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
    auto a = c.ReadResponse();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->headers["content-length"], "5");
    EXPECT_TRUE(a->Has("date"));
    // Staying open is the default in HTTP/1.1 and is not announced.
    EXPECT_FALSE(a->Has("connection"));
    EXPECT_EQ(a->body, "hello");
    auto b = c.ReadResponse();  // the pipelined one, on the same connection
    ASSERT_TRUE(b);
    EXPECT_EQ(b->headers["content-length"], "0");
    c.Send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client has to be told about HEAD: the answer states a length of 5 but no bytes follow,
    // and it would wait for them.
    auto head = c.ReadResponse(10s, /*head=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers["content-length"], "5");
    EXPECT_EQ(head->body, "");
    c.Send("GET /close HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto closing = c.ReadResponse();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->headers["connection"], "close");
    EXPECT_TRUE(c.ClosedByServer());

    RawClient old(addr_);
    // HTTP/1.0 needs no Host header, and without a request to keep it the connection closes after
    // the answer.
    old.Send("GET /a HTTP/1.0\r\n\r\n");
    auto r10 = old.ReadResponse();
    ASSERT_TRUE(r10);
    EXPECT_EQ(r10->statusLine, "HTTP/1.0 200 OK");
    EXPECT_TRUE(old.ClosedByServer());

    RawClient kept(addr_);
    // Asked for explicitly, the connection stays open and the answer has to say so.
    kept.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto k = kept.ReadResponse();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->headers["connection"], "keep-alive");
    EXPECT_FALSE(kept.ClosedByServer(200ms));

    // A body framed by Transfer-Encoding in HTTP/1.0: the answer, then the close, whatever was asked.
    RawClient framed(addr_);
    framed.Send("POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    auto f = framed.ReadResponse();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->statusLine, "HTTP/1.0 200 OK");
    EXPECT_FALSE(f->Has("connection"));
    EXPECT_TRUE(framed.ClosedByServer());
}

TEST_F(HttpServerTest, LinesBeforeTheBodyPastTheReadBufferAre400) {
    // Shared ownership, because the server holds copies of the handler that may outlive a round of
    // the loop.
    auto bodyFailed = std::make_shared<std::atomic<bool>>(false);
    // Reads the body to its end or its error, as a store does.
    const HttpHandler reading = [bodyFailed](Response& w, Request& r) {
        char buf[4096];
        for (;;) {
            auto n = r.body->Read(buf, sizeof buf);
            // Records that the read failed; the handler then writes its answer as usual. The 400
            // expected below means that the server puts its own answer in place of that one.
            if (!n) *bodyFailed = true;
            if (!n || *n == 0) break;
        }
        (void)w.Write("read");
    };
    // 65,536 bytes more than the read buffer may hold, without a line end, so the line can never
    // be completed in it.
    const std::string endless(kMaxReadBuffer + (64 << 10), 'a');
    const std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
    };
    // The three places within chunked framing where a line of any length could be sent: the size,
    // the extension after it, and the trailer behind the last chunk.
    const Case cases[] = {
        {"chunk size line", chunked + "1" + endless},
        {"chunk extension", chunked + "1;a=" + endless},
        {"trailer", chunked + "0\r\nX-T: " + endless},
    };
    for (const auto& c : cases) {
        // When the handler leaves the body alone, the server meets the endless line itself while
        // clearing the rest, and the result must be the same 400 with a close.
        for (bool handlerReads : {true, false}) {
            *bodyFailed = false;
            Handle(handlerReads ? reading : [](Response& w, Request&) { (void)w.Write("left"); });
            RawClient client(addr_);
            // Sending runs beside the reading: the server stops taking bytes at its limit, and a
            // sender on this thread could block before it gets to read the answer.
            std::thread sender([&] {
                try {
                    client.Send(c.request);
                } catch (const std::exception&) {
                    // the server closed before all of it went
                }
            });
            auto r = client.ReadResponse();
            // Joined before the ASSERT, which may leave the test: destroying a thread that was not
            // joined ends the program.
            sender.join();
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request") << c.name << " " << handlerReads;
            EXPECT_EQ(r->headers["connection"], "close") << c.name;
            EXPECT_EQ(*bodyFailed, handlerReads) << c.name;
        }
    }
    Handle(reading);
    // Within the buffer, extensions and trailers are read as ever.
    const std::string closing =
        "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Extension and trailer of 60,000 bytes each are accepted. The request asks for a close, which
    // Exchange() needs to finish.
    auto ok = Exchange(closing + "3;ext=" + std::string(60000, 'e') +
                       "\r\nabc\r\n0\r\nX-T: " + std::string(60000, 't') + "\r\n\r\n");
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK")) << ok.substr(0, 80);
}

TEST_F(HttpServerTest, BeyondTheCapOnlyAFirstHeadWithTheTokenIsServed) {
    server_->SetConnectionCap(1);
    server_->SetTokenCheck([](std::string_view auth) { return auth == "Bearer t0ken"; });
    // Takes the only place under the cap and keeps it for the whole test, so all later connections
    // are beyond it.
    RawClient held(addr_);
    held.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.ReadResponse());

    RawClient token(addr_);
    // The value arrives with extra spaces on both sides and still equals "Bearer t0ken", so the
    // check gets it trimmed. The second request has no token: only the first head of a connection
    // is checked.
    token.Send("GET /t HTTP/1.1\r\nHost: x\r\nAuthorization:  Bearer t0ken \r\n\r\nGET /u HTTP/1.1\r\nHost: x\r\n\r\n");
    auto t = token.ReadResponse();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, "GET /t");
    auto u = token.ReadResponse();  // the bytes read with the head are the connection's
    ASSERT_TRUE(u);
    EXPECT_EQ(u->body, "GET /u");

    RawClient wrong(addr_);
    wrong.Send("GET /w HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer other\r\n\r\n");
    // A wrong token is treated like none: a close without any answer.
    EXPECT_EQ(wrong.ReadAll(3s), "");
    RawClient none(addr_);
    none.Send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(none.ReadAll(3s), "");
    RawClient silent(addr_);
    const auto start = std::chrono::steady_clock::now();
    // A connection that sends nothing is dropped by the server on its own; the next check requires
    // that to take less than three seconds.
    EXPECT_TRUE(silent.ClosedByServer(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // However many wait silently, a newer one with the token gets in.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<RawClient>(addr_));
    RawClient late(addr_);
    late.Send("GET /late HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\n\r\n");
    // Waits one second only, so the newcomer cannot simply be served after a long queue of silent
    // connections.
    auto l = late.ReadResponse(1s);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->body, "GET /late");
    // The connection within the cap was idle all along and must not have been given up for the
    // crowd.
    EXPECT_FALSE(held.ClosedByServer(200ms));
}

TEST_F(HttpServerTest, StatusLineUsesTheReasonOfTheCode) {
    // The path is the code: "/207" becomes 207. A code without a known reason gets a made-up one,
    // as "status code 499" shows.
    Handle([](Response& w, Request& r) { w.WriteHeader(std::stoi(r.path.substr(1))); });
    struct Case {
        std::string code, line;
    };
    for (const Case& c : {Case{"207", "HTTP/1.1 207 Multi-Status"}, Case{"422", "HTTP/1.1 422 Unprocessable Entity"},
                          Case{"429", "HTTP/1.1 429 Too Many Requests"}, Case{"499", "HTTP/1.1 499 status code 499"},
                          Case{"503", "HTTP/1.1 503 Service Unavailable"}}) {
        RawClient cl(addr_);
        cl.Send("GET /" + c.code + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = cl.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, c.line);
        EXPECT_EQ(r->headers["content-length"], "0");
    }
}

// The handler reads the whole body and answers its size.
std::string readBody(Request& r, std::optional<base::Error>* err = nullptr) {
    std::string out;
    char buf[7000];
    for (;;) {
        auto n = r.body->Read(buf, sizeof buf);
        // On an error the bytes read so far are returned and the error goes to `err` if the caller
        // gave one. A read of 0 bytes is the regular end, so the two must be told apart.
        if (!n) {
            if (err) *err = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

TEST_F(HttpServerTest, BodiesStreamWhateverTheirSizeAndFraming) {
    Handle([](Response& w, Request& r) { (void)w.Write(std::to_string(readBody(r).size())); });
    RawClient c(addr_);
    // 5 MiB, read by the handler in pieces of at most 7000 bytes.
    const std::string big(5 * 1024 * 1024, 'b');
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
    c.Send(big);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status(), 200);
    EXPECT_EQ(r->body, std::to_string(big.size()));
    // Chunks of 5 and 3 bytes make 8, the extension being no part of the data. Using the same
    // connection also shows that the large body before was consumed to its exact end.
    c.Send(
        "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n");
    r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "8");
}

TEST_F(HttpServerTest, ExpectContinueComesAtTheFirstBodyRead) {
    std::atomic<bool> read{false};
    Handle([&](Response& w, Request& r) {
        if (r.path == "/read") {
            (void)w.Write(readBody(r));
            read = true;
        }
    });
    RawClient c(addr_);
    c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is read as a response of its own, and the final one follows after the
    // body. `read` is still false here because the handler waits for four bytes that have not been
    // sent.
    auto cont = c.ReadResponse();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
    EXPECT_FALSE(read);
    c.Send("body");
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "body");

    // Not read: no 100, and the connection ends with the answer, as the client may never send the body.
    RawClient n(addr_);
    n.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto ignored = n.ReadResponse();
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->Status(), 200);
    EXPECT_EQ(ignored->headers["connection"], "close");

    // Any expectation other than 100-continue is refused with 417, even though the body came
    // along.
    auto odd = Exchange("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: later\r\n\r\nbody");
    EXPECT_EQ(odd.substr(0, odd.find("\r\n")), "HTTP/1.1 417 Expectation Failed");
}

TEST_F(HttpServerTest, AnUnreadBodyIsDrainedUpToABound) {
    Handle([](Response& w, Request&) { (void)w.Write("ok"); });
    RawClient c(addr_);
    // The handler ignores these 1000 bytes, so the server has to read them away. Left in the
    // stream, they would be taken for the start of the next request.
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'));
    auto small = c.ReadResponse();
    ASSERT_TRUE(small);
    EXPECT_FALSE(small->Has("connection"));
    c.Send("GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse());

    RawClient big(addr_);
    // 100,000 bytes past what the server reads away after a handler. It gives up and closes
    // instead, so the sender may fail midway.
    const size_t size = kMaxPostHandlerReadBytes + 100000;
    big.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    std::thread sender([&] {
        try {
            big.Send(std::string(size, 'a'));
        } catch (const std::exception&) {
        }
    });
    auto r = big.ReadResponse();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "close");
}

TEST_F(HttpServerTest, ClientGoneCancelsTheRequestButPipelinedBytesDoNot) {
    std::promise<bool> cancelled;
    Handle([&](Response& w, Request& r) {
        if (r.path == "/wait") {
            // True means the context was cancelled within the ten seconds. The promise can be set
            // only once, so a single /wait request may be made.
            cancelled.set_value(r.ctx.WaitFor(10s));
            return;
        }
        if (r.path == "/pipelined") {
            // Waits long enough for a cancel to show, as the bytes of the next request are already
            // there. Readable data alone must not be taken for a client that left.
            bool done = r.ctx.WaitFor(300ms);
            (void)w.Write(done ? "cancelled" : "kept");
            return;
        }
        (void)w.Write("next");
    });
    {
        RawClient c(addr_);
        c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
        // Gives the server time to start the handler, so the close comes during the request and
        // not before it.
        std::this_thread::sleep_for(50ms);
    }  // closed
    auto f = cancelled.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());

    RawClient p(addr_);
    p.Send("GET /pipelined HTTP/1.1\r\nHost: x\r\n\r\nGET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = p.ReadResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "kept");
    auto second = p.ReadResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "next");
}

TEST_F(HttpServerTest, BodyCutShortIsUnexpectedEOFAndCancels) {
    std::promise<std::pair<std::string, bool>> seen;
    Handle([&](Response&, Request& r) {
        std::optional<base::Error> err;
        readBody(r, &err);
        seen.set_value({err ? err->Text() : "", base::Is(*err, base::ErrUnexpectedEOF()) && r.ctx.Done()});
    });
    RawClient c(addr_);
    // Announces 100 bytes and sends 10.
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten..");
    // Closes only the sending side: the server sees the end of the stream early, which must give
    // the read error and cancel the request's context.
    c.ShutdownWrite();
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [text, cancelled] = f.get();
    EXPECT_EQ(text, "unexpected EOF");
    EXPECT_TRUE(cancelled);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsOpenRequestsFinish) {
    std::promise<void> entered, release;
    // A shared future can be copied, which the handler needs because it is copied for every
    // request.
    auto releaseFuture = release.get_future().share();
    Handle([&, releaseFuture](Response& w, Request& r) {
        if (r.path == "/slow") {
            entered.set_value();
            releaseFuture.wait();
        }
        (void)w.Write("done");
    });
    RawClient idle(addr_);
    idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    // After this answer the connection is open without a request, the state in which a shutdown
    // closes it at once.
    ASSERT_TRUE(idle.ReadResponse());
    RawClient busy(addr_);
    busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // The shutdown may start only when the slow request is inside its handler; otherwise its
    // connection could count as idle and be closed.
    entered.get_future().wait();

    // Shutdown() waits for open requests, so it runs on another thread while this one looks at the
    // connections.
    auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(base::Clock::now() + 10s); });
    shut_ = true;
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // the slow request holds it
    release.set_value();
    auto r = busy.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    // A request finished during the shutdown is answered in full, but its connection is not kept.
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(busy.ClosedByServer());
    SV_EXPECT_OK(shutdown.get());
    // After a shutdown the server cannot be started again.
    EXPECT_FALSE(server_->ListenAndServe("127.0.0.1:0"));
}

TEST_F(HttpServerTest, ShutdownGivesUpAtTheDeadline) {
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    Handle([&, releaseFuture](Response& w, Request&) {
        entered.set_value();
        releaseFuture.wait();
        (void)w.Write("late");
    });
    RawClient busy(addr_);
    busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
    // The handler is still blocked, so the 300 ms run out and the deadline error comes back. The
    // connection itself is not cut, as the rest of the test shows.
    auto st = server_->Shutdown(base::Clock::now() + 300ms);
    shut_ = true;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(base::ErrDeadlineExceeded()));
    release.set_value();  // the straggler still answers, then closes
    auto r = busy.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "close");
}

TEST(Listen, AddressesAndTheirFailures) {
    // The brackets around an IPv6 host are removed. The refused forms have no port, a colon too
    // many without brackets, or brackets with nothing after them.
    auto hp = SplitHostPort("[::1]:80");
    SV_ASSERT_OK(hp);
    EXPECT_EQ(hp->host, "::1");
    EXPECT_EQ(hp->port, "80");
    for (std::string bad : {"nohost", "a:b:c", "[::1]"}) EXPECT_FALSE(SplitHostPort(bad)) << bad;

    auto first = ListenTCP("127.0.0.1:0");
    SV_ASSERT_OK(first);
    // `first` is still listening, so its port is surely taken, and the error must name the address
    // that was asked for.
    auto taken = ListenTCP((*first)->Addr());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().Text(), "listen tcp " + (*first)->Addr() + ": bind: address already in use");

    // Without a host the listener binds the IPv6 wildcard address.
    auto dual = ListenTCP(":0");
    SV_ASSERT_OK(dual);
    EXPECT_EQ((*dual)->Addr().substr(0, 5), "[::]:");

    EXPECT_FALSE(ListenUnix("/nonexistent-dir/x.sock"));
    // 205 characters, more than a Unix socket address has room for, so it has to fail instead of
    // being cut short.
    EXPECT_FALSE(ListenUnix("/tmp/" + std::string(200, 's')));
}

}  // namespace
}  // namespace sv::apiserver
