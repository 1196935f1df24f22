#include "apiserver/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apiserver/disconnect_watcher.h"
#include "base/asio.h"
#include "base/http_status.h"
#include "base/thread_annotations.h"
#include "log/log.h"

namespace sv::apiserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Socket = asio::generic::stream_protocol::socket;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr auto kNewConnIdleAfter = 5s;
// Until a TCP connection has carried the spam filter's token, each request head must be complete this soon after
// the accept or the end of the previous answer; from then on there are no time limits.
constexpr auto kHeadTimeout = 10s;
// An answer that makes no progress this long closes the connection: over TCP until the token, on the socket for
// every user but root.
constexpr auto kTcpWriteTimeout = 10s;
constexpr auto kUnixWriteTimeout = 60s;
// A connection beyond the cap is served when its first head, complete within this time and these bytes,
// carries the spam filter's token; this many wait for it at once, the oldest closed for a newer one.
constexpr auto kProbationTimeout = 1s;
constexpr size_t kProbationHeadBytes = 16 << 10;
constexpr size_t kMaxProbation = 64;
// Over TCP until the token, a connection is writable only once all it was given went out to the peer
// (TCP_NOTSENT_LOWAT of 1 byte): the next pipelined request waits for that, so a caller that never reads stalls
// after the few answers its receive window takes, not after the MiB of a loopback send buffer. 0 gives the
// host's default back.
constexpr int kUntrustedNotSentLowat = 1;
constexpr int kDefaultNotSentLowat = 0;
// Refused connections beyond the cap are told in the log once a minute at most.
constexpr auto kRefusedWarnEvery = 60s;
// Connection threads mostly wait on their socket. ASan's redzones need more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnStackBytes = size_t{4} << 20;
#else
constexpr size_t kConnStackBytes = size_t{1} << 20;
#endif

std::string httpDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

bool validHostByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHost(std::string_view h) {
    return std::ranges::all_of(h, [](char c) { return validHostByte(static_cast<unsigned char>(c)); });
}

// A comma- or blank-separated token of the value, compared without case.
bool hasToken(std::string_view value, std::string_view token) {
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
        size_t j = i;
        while (j < value.size() && value[j] != ' ' && value[j] != '\t' && value[j] != ',') ++j;
        if (j > i && EqualFold(value.substr(i, j - i), token)) return true;
        i = j;
    }
    return false;
}

// The request line in the buffer ends with "HTTP/d.d", a version other than 1.x.
bool otherVersion(const beast::flat_buffer& buf) {
    std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = data.substr(0, eol);
    if (line.size() < 8) return false;
    std::string_view v = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1' &&
           (line.size() == 8 || line[line.size() - 9] == ' ');
}

bool isParseError(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category();
}

bool isEndOfInput(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof;
}

// The request head as read. Beast's own message fields cannot hold a field over 64 KiB (they throw), while the
// limit here is on the whole head (kMaxHeaderBytes), so the parser keeps the head itself.
struct RequestHead {
    struct Field {
        http::field name;
        std::string nameString;
        std::string value;
    };
    http::verb method = http::verb::unknown;
    std::string methodString;
    std::string target;
    unsigned version = 11;
    std::vector<Field> fields;

    size_t count(http::field name) const {
        return static_cast<size_t>(std::ranges::count_if(fields, [&](const Field& f) { return f.name == name; }));
    }
    // The first value of the field, empty when there is none.
    std::string_view get(http::field name) const {
        auto it = std::ranges::find_if(fields, [&](const Field& f) { return f.name == name; });
        return it == fields.end() ? std::string_view{} : std::string_view(it->value);
    }
};

// Reads one request: the head into `head`, the body into the buffer the reader offers (out, room) as it arrives.
// What does not fit stays in the connection's buffer for the next read.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestHead head;
    char* out = nullptr;
    size_t room = 0;

private:
    void on_request_impl(http::verb method, beast::string_view methodString, beast::string_view target, int version,
                         beast::error_code& ec) override {
        head.method = method;
        head.methodString = std::string(methodString);
        head.target = std::string(target);
        head.version = static_cast<unsigned>(version);
        ec = {};
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
    void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                       beast::error_code& ec) override {
        if (head.fields.size() == kMaxHeaderLines) {
            ec = http::error::header_limit;  // answered 431, as a head over the byte limit
            return;
        }
        head.fields.push_back({name, std::string(nameString), std::string(value)});
        ec = {};
    }
    void on_header_impl(beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }
    size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return give(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        return give(body, ec);
    }
    void on_finish_impl(beast::error_code& ec) override { ec = {}; }

    size_t give(beast::string_view body, beast::error_code& ec) {
        const size_t k = std::min(room, body.size());
        if (k > 0) std::memcpy(out, body.data(), k);
        out += k;
        room -= k;
        ec = k < body.size() ? beast::error_code(http::error::need_buffer) : beast::error_code{};
        return k;
    }
};

}  // namespace

const base::Error& ErrServerClosed() {
    static const base::Error e("http: Server closed");
    return e;
}

struct ConnRec {
    uint64_t id = 0;
    int fd = -1;
    bool tcp = false;
    bool privileged = false;  // root's on the socket
    int64_t uid = -1;         // the peer's on the socket
    std::string remoteAddr;
    base::Clock::time_point created;
    // Guarded by Impl::mu.
    ConnState state = ConnState::New;
    bool closed = false;  // shut by Shutdown

    // Guarded by fdMu: whether the descriptor is still ours to shut, whether the connection carried the token,
    // and the running deadline (its number, and whether it runs).
    base::Mutex fdMu;
    bool fdOpen GUARDED_BY(fdMu) = true;
    bool trusted GUARDED_BY(fdMu) = false;
    bool timed GUARDED_BY(fdMu) = false;
    uint64_t deadlineNo GUARDED_BY(fdMu) = 0;

    // Starts a deadline on a connection without the token; its number, 0 when none is needed.
    uint64_t startDeadline() {
        base::MutexLock lock(fdMu);
        if (!tcp || trusted) return 0;
        timed = true;
        return ++deadlineNo;
    }
    void stopDeadline() {
        base::MutexLock lock(fdMu);
        timed = false;
    }
    void trust() {
        base::MutexLock lock(fdMu);
        if (tcp && !trusted && fdOpen) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kDefaultNotSentLowat, sizeof kDefaultNotSentLowat);
        }
        trusted = true;
        timed = false;
    }
    // How long a write may make no progress; nullopt: no limit (root's socket, the spam filter's connections).
    std::optional<std::chrono::milliseconds> writeTimeout() {
        base::MutexLock lock(fdMu);
        if (privileged || trusted) return std::nullopt;
        return tcp ? kTcpWriteTimeout : kUnixWriteTimeout;
    }
    // Before the descriptor is closed: nothing shuts it from then on.
    void fdClosing() {
        base::MutexLock lock(fdMu);
        fdOpen = false;
    }
    // Shuts the connection when deadline `no` is still running.
    void shutIfLate(uint64_t no) {
        base::MutexLock lock(fdMu);
        if (fdOpen && timed && !trusted && deadlineNo == no) ::shutdown(fd, SHUT_RDWR);
    }
};

namespace {

// Shuts the TCP connections whose request head (or unread body) is late, on one thread for the process. The
// connection threads call Add; `mu_` guards the queue.
class HeadDeadlines {
public:
    static HeadDeadlines& Instance() {
        static HeadDeadlines* d = [] {
            auto* self = new HeadDeadlines;  // never destroyed: its thread runs to the end of the process
            std::thread([self] { self->run(); }).detach();
            return self;
        }();
        return *d;
    }

    // Deadline `no` of the connection ends at `at`; a deadline stopped or replaced by then does nothing.
    void Add(const std::shared_ptr<ConnRec>& rec, uint64_t no, base::Clock::time_point at) {
        if (no == 0) return;
        {
            base::MutexLock lock(mu_);
            queue_.push(Item{at, no, rec});
        }
        cv_.notify_one();
    }

private:
    struct Item {
        base::Clock::time_point at;
        uint64_t no;
        std::weak_ptr<ConnRec> rec;
        bool operator>(const Item& o) const { return at > o.at; }
    };

    void run() {
        base::MutexLock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                lock.Wait(cv_);
                continue;
            }
            const auto at = queue_.top().at;
            if (base::Clock::now() < at) {
                lock.WaitUntil(cv_, at);
                continue;
            }
            Item item = queue_.top();
            queue_.pop();
            auto rec = item.rec.lock();
            if (!rec) continue;
            lock.Unlock();
            rec->shutIfLate(item.no);
            lock.Lock();
        }
    }

    base::Mutex mu_;
    std::condition_variable cv_;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_ GUARDED_BY(mu_);
};

// Starts the head deadline of a connection without the token.
void startHeadDeadline(const std::shared_ptr<ConnRec>& rec, base::Clock::time_point from) {
    HeadDeadlines::Instance().Add(rec, rec->startDeadline(), from + kHeadTimeout);
}

void* runThreadFn(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

// Runs fn on a detached thread with a small stack; 0 or the errno value of the failure.
int startThread(std::function<void()> fn) {
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, kConnStackBytes);
    auto* heap = new std::function<void()>(std::move(fn));
    pthread_t t;
    const int rc = ::pthread_create(&t, &attr, runThreadFn, heap);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) delete heap;
    return rc;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    HttpHandler handler;
    ConnStateHook hook;
    asio::io_context ioc;  // owns no work: the sockets are used synchronously

    // The accept threads, the connection threads and the caller of Shutdown share the listeners and connections.
    base::Mutex mu;
    std::set<Listener*> listeners GUARDED_BY(mu);
    std::map<uint64_t, std::shared_ptr<ConnRec>> conns GUARDED_BY(mu);
    uint64_t nextConnID GUARDED_BY(mu) = 0;
    size_t cap GUARDED_BY(mu) = 0;
    // Connections refused at the cap since the last warning, and when it was.
    int64_t refusedSinceWarn GUARDED_BY(mu) = 0;
    std::optional<base::Clock::time_point> lastRefusedWarn GUARDED_BY(mu);
    std::atomic<bool> shuttingDown{false};
    std::atomic<uint64_t> served{0};
    // Whether an "Authorization" value carries the spam filter's token.
    std::function<bool(std::string_view)> tokenCheck GUARDED_BY(mu);
    // Bytes of answers being written on the socket connections of each uid but root.
    base::Mutex answersMu;
    std::condition_variable answersCv;
    std::map<int64_t, uint64_t> unwritten GUARDED_BY(answersMu);
    std::map<int64_t, int> running GUARDED_BY(answersMu);  // handlers under way

    // A connection refused at the cap: the warning's count when one is due now.
    std::optional<int64_t> refusedOne() {
        base::MutexLock lock(mu);
        ++refusedSinceWarn;
        const auto now = base::Clock::now();
        if (lastRefusedWarn && now - *lastRefusedWarn < kRefusedWarnEvery) return std::nullopt;
        lastRefusedWarn = now;
        return std::exchange(refusedSinceWarn, 0);
    }
    void warnRefused(std::optional<int64_t> closed, bool tcp) {
        if (!closed) return;
        size_t limit = 0;
        {
            base::MutexLock lock(mu);
            limit = cap;
        }
        log::Instance().Warn("too many connections, connection closed",
                             {log::Int("limit", static_cast<int64_t>(limit)), log::Int("closed", *closed),
                              log::String("network", tcp ? "tcp" : "unix")});
    }

    // Serves a TCP connection beyond the cap whose first head carried the token; false when shutting down.
    bool admitBeyondCap(int fd, int family, std::string remoteAddr, base::Clock::time_point since, std::string read);

    // Takes n bytes of the uid's room for unwritten answers: one answer always fits, more only within the bound.
    bool holdAnswer(int64_t uid, uint64_t n) {
        base::MutexLock lock(answersMu);
        uint64_t& held = unwritten[uid];
        if (held > 0 && held + n > kMaxUnwrittenAnswerBytes) return false;
        held += n;
        return true;
    }
    // A user's requests on the socket (root's aside) run kMaxHandlersPerUser at a time: an answer is built
    // whole before it is sent, so the answers being built are bounded as the ones being written.
    void enterHandler(int64_t uid) {
        base::MutexLock lock(answersMu);
        lock.Wait(answersCv, [&]() REQUIRES(answersMu) { return running[uid] < kMaxHandlersPerUser; });
        ++running[uid];
    }
    void leaveHandler(int64_t uid) {
        {
            base::MutexLock lock(answersMu);
            if (--running[uid] <= 0) running.erase(uid);
        }
        answersCv.notify_all();
    }
    void releaseAnswer(int64_t uid, uint64_t n) {
        base::MutexLock lock(answersMu);
        auto it = unwritten.find(uid);
        if (it == unwritten.end()) return;
        it->second -= std::min(it->second, n);
        if (it->second == 0) unwritten.erase(it);
    }

    void notify(const ConnRec& rec, ConnState st) {
        if (!hook) return;
        try {
            hook(rec.remoteAddr, st);
        } catch (...) {
        }
    }

    // False when Shutdown shut the connection in the meantime.
    bool setActive(ConnRec& rec) {
        base::MutexLock lock(mu);
        if (rec.closed) return false;
        rec.state = ConnState::Active;
        return true;
    }
    bool setIdle(ConnRec& rec) {
        base::MutexLock lock(mu);
        if (rec.closed || shuttingDown.load()) return false;
        rec.state = ConnState::Idle;
        return true;
    }
    void remove(const ConnRec& rec) {
        base::MutexLock lock(mu);
        conns.erase(rec.id);
    }
    // Shuts the idle connections (and the new ones that sent nothing for a while); true when none is left open.
    bool closeIdle() {
        base::MutexLock lock(mu);
        const auto now = base::Clock::now();
        bool quiescent = true;
        for (auto& [id, rec] : conns) {
            if (rec->closed) continue;
            bool idle = rec->state == ConnState::Idle ||
                        (rec->state == ConnState::New && now - rec->created > kNewConnIdleAfter);
            if (!idle) {
                quiescent = false;
                continue;
            }
            rec->closed = true;
            ::shutdown(rec->fd, SHUT_RDWR);
        }
        return quiescent;
    }
};

namespace {

// One connection, served on its own thread.
class Conn {
public:
    // `read`: what was read of the connection before it came here.
    Conn(std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<ConnRec> rec, int family, std::string_view read)
        : srv_(std::move(srv)), rec_(std::move(rec)), sock_(srv_->ioc), buf_(kMaxReadBuffer) {
        beast::error_code ec;
        sock_.assign(asio::generic::stream_protocol(family, SOCK_STREAM), rec_->fd, ec);
        if (!read.empty()) {
            auto room = buf_.prepare(read.size());
            std::memcpy(room.data(), read.data(), read.size());
            buf_.commit(read.size());
        }
    }
    ~Conn() { rec_->fdClosing(); }

    void Serve() {
        srv_->notify(*rec_, ConnState::New);
        for (;;) {
            if (buf_.size() == 0) {
                beast::error_code ec;
                size_t n = sock_.read_some(buf_.prepare(4096), ec);
                if (ec || n == 0) break;
                buf_.commit(n);
            }
            if (!srv_->setActive(*rec_)) break;
            srv_->notify(*rec_, ConnState::Active);
            bool keep = serveOne();
            if (!keep) break;
            startHeadDeadline(rec_, base::Clock::now());
            if (!srv_->setIdle(*rec_)) break;
            srv_->notify(*rec_, ConnState::Idle);
        }
        srv_->remove(*rec_);
        srv_->notify(*rec_, ConnState::Closed);
        rec_->fdClosing();
        beast::error_code ec;
        sock_.close(ec);
    }

private:
    class BodyReader;

    // Writes a, then b, straight from where they are; the bytes written, and the error that stopped it: the
    // socket's, or a write that made no progress within the connection's write timeout.
    std::pair<size_t, std::optional<base::Error>> send(std::string_view a, std::string_view b = {}) {
        iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
        iovec* v = iov;
        size_t left = 2, sent = 0;
        for (;;) {
            while (left > 0 && v->iov_len == 0) {
                ++v;
                --left;
            }
            if (left == 0) return {sent, std::nullopt};
            msghdr m{};
            m.msg_iov = v;
            m.msg_iovlen = left;
            const ssize_t k = ::sendmsg(rec_->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k > 0) {
                sent += static_cast<size_t>(k);
                for (size_t done = static_cast<size_t>(k); done > 0;) {
                    const size_t d = std::min(done, v->iov_len);
                    v->iov_base = static_cast<char*>(v->iov_base) + d;
                    v->iov_len -= d;
                    done -= d;
                    if (v->iov_len == 0 && done > 0) {
                        ++v;
                        --left;
                    }
                }
                continue;
            }
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return {sent, base::Errorf("write: {}", std::strerror(errno))};
            }
            const auto limit = rec_->writeTimeout();
            pollfd p{rec_->fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, limit ? static_cast<int>(limit->count()) : -1);
            if (r < 0 && errno != EINTR) return {sent, base::Errorf("write: poll: {}", std::strerror(errno))};
            if (r == 0) return {sent, base::Errorf("write: no progress for {} s", limit->count() / 1000)};
        }
    }
    bool writeAll(std::string_view data) { return !send(data).second; }
    // Over TCP without the token: whether the peer took all of the answer (see kUntrustedNotSentLowat) within
    // the write timeout.
    bool answerTaken() {
        const auto limit = rec_->writeTimeout();
        if (!rec_->tcp || !limit) return true;
        pollfd p{rec_->fd, POLLOUT, 0};
        int r = 0;
        do {
            r = ::poll(&p, 1, static_cast<int>(limit->count()));
        } while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    }

    class SocketWriter final : public base::Writer {
    public:
        explicit SocketWriter(Conn& c) : c_(c) {}
        base::WriteResult Write(const char* buf, size_t n) override {
            auto [k, err] = c_.send(std::string_view(buf, n));
            return {k, std::move(err)};
        }

    private:
        Conn& c_;
    };

    // The answer to a request that could not be read, then the close.
    void sendError(std::string_view statusLine, std::string_view body) {
        std::string out = "HTTP/1.1 ";
        out.append(statusLine).append(kErrorHeaders).append(body);
        writeAll(out);
        closeWriteAndWait();
    }
    void sendStatusError(int code, std::string_view text) {
        std::string s = fmt::format("{} {}: {}", code, base::StatusText(code), text);
        sendError(s, s);
    }

    // Ends our side first and reads what the client still sends for a moment, so that closing with unread
    // input does not reset the answer away before the client has read it.
    void closeWriteAndWait() {
        ::shutdown(rec_->fd, SHUT_WR);
        const auto deadline = base::Clock::now() + 500ms;
        char scratch[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
            if (left.count() <= 0) break;
            pollfd p{rec_->fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(rec_->fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n <= 0) break;
        }
    }

    bool serveOne();

    std::shared_ptr<HttpServer::Impl> srv_;
    std::shared_ptr<ConnRec> rec_;
    Socket sock_;
    beast::flat_buffer buf_;
};

// The request body as it arrives. The end of the input before the body's end cancels the request's context and
// reads as base::ErrUnexpectedEOF().
class Conn::BodyReader final : public base::Reader {
public:
    BodyReader(Conn& conn, RequestParser& parser, base::CancelFunc cancel, bool expectContinue)
        : conn_(conn), parser_(parser), cancel_(std::move(cancel)), expectContinue_(expectContinue) {}

    base::Result<size_t> Read(char* out, size_t n) override {
        if (err_) return base::Fail(*err_);
        if (n == 0) return size_t{0};
        if (parser_.is_done()) return done();
        if (expectContinue_ && !sentContinue_) {
            sentContinue_ = true;
            conn_.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
        }
        for (;;) {
            parser_.out = out;
            parser_.room = n;
            beast::error_code ec;
            http::read_some(conn_.sock_, conn_.buf_, parser_, ec);
            if (ec == http::error::need_buffer) ec = {};
            const size_t got = n - parser_.room;
            parser_.out = nullptr;
            parser_.room = 0;
            if (ec) {
                cancel_();
                if (isEndOfInput(ec)) {
                    err_ = base::ErrUnexpectedEOF();
                } else if (ec == http::error::buffer_overflow) {
                    overflowed_ = true;
                    err_ = base::Error("http: chunk line or trailer too long");
                } else if (isParseError(ec)) {
                    err_ = base::Errorf("http: malformed request body: {}", ec.message());
                } else {
                    err_ = base::Errorf("read: {}", ec.message());
                }
            }
            if (got > 0) return got;
            if (err_) return base::Fail(*err_);
            if (parser_.is_done()) return done();
        }
    }

    void OnEnd(std::function<void()> fn) { onEnd_ = std::move(fn); }
    bool Failed() const { return err_.has_value(); }
    // A chunk line or trailer did not fit the read buffer.
    bool Overflowed() const { return overflowed_; }
    bool SentContinue() const { return sentContinue_; }

private:
    base::Result<size_t> done() {
        if (!ended_) {
            ended_ = true;
            if (onEnd_) onEnd_();
        }
        return size_t{0};
    }

    Conn& conn_;
    RequestParser& parser_;
    base::CancelFunc cancel_;
    bool expectContinue_;
    bool sentContinue_ = false;
    bool ended_ = false;
    bool overflowed_ = false;
    std::optional<base::Error> err_;
    std::function<void()> onEnd_;
};

// Reads one request, runs the handler and answers; false when the connection ends here.
bool Conn::serveOne() {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // No limit; Beast 1.74 takes an absent limit for a zero one.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(sock_, buf_, parser, ec);
    rec_->stopDeadline();
    if (ec) {
        if (ec == http::error::bad_version) {
            // Beast reads HTTP/1.x alone; another well-formed version is refused as such.
            if (otherVersion(buf_)) {
                sendStatusError(505, "unsupported protocol version");
            } else {
                sendError("400 Bad Request", "400 Bad Request");
            }
        } else if (ec == http::error::header_limit) {
            sendError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        } else if (isParseError(ec)) {
            sendError("400 Bad Request", "400 Bad Request");
        }
        return false;  // otherwise the client went away
    }
    srv_->served.fetch_add(1);

    const RequestHead& h = parser.head;
    const unsigned version = h.version;
    const int major = static_cast<int>(version / 10), minor = static_cast<int>(version % 10);
    const std::string target(h.target);
    auto parsedTarget = ParseRequestTarget(target);
    if (!parsedTarget || h.count(http::field::host) > 1) {
        sendError("400 Bad Request", "400 Bad Request");
        return false;
    }
    if (version >= 11 && h.count(http::field::transfer_encoding) > 0) {
        if (h.count(http::field::transfer_encoding) != 1 ||
            !EqualFold(h.get(http::field::transfer_encoding), "chunked")) {
            std::string out = "HTTP/1.1 501 Not Implemented";
            out.append(kErrorHeaders).append("Unsupported transfer encoding");
            writeAll(out);
            closeWriteAndWait();
            return false;
        }
    }
    if (major != 1) {
        sendStatusError(505, "unsupported protocol version");
        return false;
    }
    const size_t hosts = h.count(http::field::host);
    if (version >= 11 && hosts == 0 && h.method != http::verb::connect) {
        sendStatusError(400, "missing required Host header");
        return false;
    }
    if (hosts == 1 && !validHost(h.get(http::field::host))) {
        sendStatusError(400, "malformed Host header");
        return false;
    }

    const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    const std::string expect(h.get(http::field::expect));
    bool expectContinue = false;
    if (hasToken(expect, "100-continue")) {
        expectContinue = version >= 11 && hasBody;
    } else if (!expect.empty()) {
        writeAll(fmt::format(
            "HTTP/1.{} 417 Expectation Failed\r\nDate: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", minor,
            httpDate()));
        closeWriteAndWait();
        return false;
    }

    Request req;
    req.method = h.methodString;
    req.target = target;
    req.rawPath = std::move(parsedTarget->rawPath);
    req.path = std::move(parsedTarget->path);
    req.rawQuery = std::move(parsedTarget->rawQuery);
    req.host = parsedTarget->host.empty() ? std::string(h.get(http::field::host)) : parsedTarget->host;
    req.versionMajor = major;
    req.versionMinor = minor;
    for (const auto& f : h.fields) req.headers.Add(f.nameString, f.value);
    req.remoteAddr = rec_->remoteAddr;
    req.liftTimeLimits = [rec = rec_] { rec->trust(); };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    req.ctx = ctx;
    BodyReader body(*this, parser, cancel, expectContinue);
    req.body = &body;
    bool keep = parser.keep_alive();
    // A body framed by Transfer-Encoding in HTTP/1.0 leaves no trust in what follows it.
    if (version < 11 && h.count(http::field::transfer_encoding) > 0) keep = false;

    // The client's hang-up cancels the request, from the end of its body to the end of the handler.
    bool handlerRunning = true;
    uint64_t watch = 0;
    auto startWatch = [&, cancel = cancel] {
        if (handlerRunning && watch == 0) watch = DisconnectWatcher::Instance().Watch(rec_->fd, cancel);
    };
    body.OnEnd(startWatch);
    if (parser.is_done()) startWatch();

    Response resp;
    const bool userOnSocket = !rec_->tcp && !rec_->privileged;
    if (userOnSocket) srv_->enterHandler(rec_->uid);
    try {
        srv_->handler(resp, req);
    } catch (const std::exception& e) {
        log::Instance().Error("http: panic serving",
                              {log::String("remoteAddr", rec_->remoteAddr), log::String("error", e.what())});
        resp.Abort();
    } catch (...) {
        log::Instance().Error("http: panic serving", {log::String("remoteAddr", rec_->remoteAddr)});
        resp.Abort();
    }
    handlerRunning = false;
    if (userOnSocket) srv_->leaveHandler(rec_->uid);
    DisconnectWatcher::Instance().Unwatch(watch, rec_->fd);
    cancel();  // the request is over, as is anything still watching its context
    if (resp.Aborted()) return false;

    // What the handler left of the body is read away, up to a bound, or the connection ends with the answer.
    if (!parser.is_done() && !body.Failed()) {
        if (expectContinue && !body.SentContinue()) {
            keep = false;  // the client still waits for our word before it sends the body
        } else {
            // Without the token the rest of the body must come as soon as a head must.
            startHeadDeadline(rec_, base::Clock::now());
            size_t left = kMaxPostHandlerReadBytes;
            char scratch[16 * 1024];
            while (left > 0 && !parser.is_done()) {
                auto r = body.Read(scratch, std::min(left, sizeof scratch));
                if (!r || *r == 0) break;
                left -= std::min(left, *r);
            }
            rec_->stopDeadline();
        }
    }
    if (body.Overflowed()) {
        sendError("400 Bad Request", "400 Bad Request");
        return false;
    }
    const bool unreadInput = !parser.is_done() || body.Failed();
    if (unreadInput) keep = false;
    if (srv_->shuttingDown.load() || hasToken(resp.Header().Get("Connection"), "close")) keep = false;

    const int status = resp.Status();
    const bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, status, base::StatusReason(status));
    for (const auto& [k, v] : resp.Header().All()) {
        if (EqualFold(k, "Content-Length") || EqualFold(k, "Date") || EqualFold(k, "Connection")) continue;
        out.append(k).append(": ").append(v).append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    if (bodyAllowed) out.append(fmt::format("Content-Length: {}\r\n", resp.BodySize()));
    if (!keep && minor >= 1) out.append("Connection: close\r\n");
    if (keep && minor == 0) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
    const bool sendBody = bodyAllowed && req.method != "HEAD";
    const std::string_view held = sendBody ? std::string_view(resp.Body()) : std::string_view{};
    // A user's answers that are not read are held here: their bytes together are bounded, root's aside.
    const bool bounded = userOnSocket && !held.empty();
    if (bounded && !srv_->holdAnswer(rec_->uid, held.size())) {
        sendStatusError(503, "too many unread answers on this user's connections");
        return false;
    }
    const bool wrote = !send(out, held).second;
    if (bounded) srv_->releaseAnswer(rec_->uid, held.size());
    if (!wrote) return false;
    if (sendBody && resp.BodySource()) {
        SocketWriter w(*this);
        if (auto st = resp.BodySource()->WriteTo(w); !st) {
            // The head went out: all that is left is to cut the answer short.
            log::Instance().Error("error writing response",
                                  {log::String("remoteAddr", rec_->remoteAddr), log::Err(st.error())});
            return false;
        }
    }
    if (unreadInput && !body.Failed()) closeWriteAndWait();
    return keep && answerTaken();
}

// Starts serving an accepted connection on its own thread, with what was read of it already; when no thread
// starts, the connection is closed.
void startConn(const std::shared_ptr<HttpServer::Impl>& impl, const std::shared_ptr<ConnRec>& rec, int family,
               std::string read) {
    int rc = 0;
    try {
        rc = startThread([impl, rec, family, read = std::move(read)] {
            Conn conn(impl, rec, family, read);  // owns the socket from here on
            try {
                conn.Serve();
            } catch (...) {
                impl->remove(*rec);
                impl->notify(*rec, ConnState::Closed);
            }
        });
    } catch (const std::bad_alloc&) {
        rc = ENOMEM;
    }
    if (rc == 0) return;
    log::Instance().Error("http: cannot start a connection thread", {log::String("error", std::strerror(rc))});
    // Its registrations go with it, as with any closed connection.
    impl->remove(*rec);
    impl->notify(*rec, ConnState::Closed);
    rec->fdClosing();
    ::close(rec->fd);
}

// The first "Authorization" value of a head as it came (each line ending in CRLF), without the blanks around it;
// empty when there is none.
std::string_view authorizationOf(std::string_view head) {
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) break;
        std::string_view line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualFold(line.substr(0, colon), "Authorization")) {
            line.remove_prefix(colon + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            return line;
        }
        at = end;
    }
    return {};
}

// TCP connections beyond the cap, each waiting a moment for a first head that carries the token, on one thread
// for the process: such a connection costs a descriptor and a few KiB, never a thread, until its head is read.
// At most kMaxProbation wait at once (a newer one closes the oldest), so that the descriptors kept beyond the cap
// stay for root and the spam filter however fast connections come.
class Probation {
public:
    static Probation& Instance() {
        static Probation* p = [] {
            auto* self = new Probation;  // never destroyed: its thread runs to the end of the process
            std::thread([self] { self->run(); }).detach();
            return self;
        }();
        return *p;
    }

    void Add(std::shared_ptr<HttpServer::Impl> srv, AcceptedConn c) {
        std::optional<Waiting> dropped;
        {
            base::MutexLock lock(mu_);
            incoming_.push_back({std::move(srv), c.fd, c.family, std::move(c.remoteAddr), base::Clock::now(), {}});
            // Connections may come faster than the thread looks at them: those not yet looked at are bounded too.
            if (incoming_.size() > kMaxProbation) {
                dropped = std::move(incoming_.front());
                incoming_.pop_front();
            }
        }
        if (dropped) refuse(*dropped);
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    struct Waiting {
        std::shared_ptr<HttpServer::Impl> srv;
        int fd;
        int family;
        std::string remoteAddr;
        base::Clock::time_point since;
        std::string read;
    };

    Probation() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    static void refuse(Waiting& w) {
        ::close(w.fd);
        w.srv->warnRefused(w.srv->refusedOne(), true);
    }

    // Reads what came; true when the connection is done with here (handed over, refused or gone).
    static bool readSome(Waiting& w) {
        char buf[4096];
        const size_t want = std::min(sizeof buf, kProbationHeadBytes - w.read.size());
        const ssize_t n = ::recv(w.fd, buf, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        if (n <= 0) {
            ::close(w.fd);  // the client went away
            return true;
        }
        w.read.append(buf, static_cast<size_t>(n));
        const size_t end = w.read.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (w.read.size() < kProbationHeadBytes) return false;
            refuse(w);
            return true;
        }
        bool token = false;
        {
            base::MutexLock lock(w.srv->mu);
            token =
                w.srv->tokenCheck && w.srv->tokenCheck(authorizationOf(std::string_view(w.read).substr(0, end + 2)));
        }
        if (!token || !w.srv->admitBeyondCap(w.fd, w.family, std::move(w.remoteAddr), w.since, std::move(w.read))) {
            refuse(w);
        }
        return true;
    }

    void run() {
        std::deque<Waiting> waiting;
        std::vector<pollfd> fds;
        for (;;) {
            {
                base::MutexLock lock(mu_);
                for (auto& w : incoming_) waiting.push_back(std::move(w));
                incoming_.clear();
            }
            // What has come decides first, so that a head already here is never closed to make room.
            std::erase_if(waiting, readSome);
            while (waiting.size() > kMaxProbation) {
                refuse(waiting.front());
                waiting.pop_front();
            }
            const auto now = base::Clock::now();
            std::erase_if(waiting, [&](Waiting& w) {
                if (now - w.since < kProbationTimeout && !w.srv->shuttingDown.load()) return false;
                refuse(w);
                return true;
            });
            int timeout = -1;
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            for (const auto& w : waiting) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.since + kProbationTimeout - now);
                timeout =
                    timeout < 0 ? static_cast<int>(left.count()) : std::min(timeout, static_cast<int>(left.count()));
                fds.push_back(pollfd{w.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
            if (fds[0].revents != 0) {
                uint64_t n = 0;
                (void)!::read(wake_, &n, sizeof n);
            }
        }
    }

    int wake_;
    base::Mutex mu_;
    std::deque<Waiting> incoming_;
};

}  // namespace

HttpServer::HttpServer(HttpHandler handler, ConnStateHook hook) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->hook = std::move(hook);
}

HttpServer::~HttpServer() = default;

bool HttpServer::ShuttingDown() const { return impl_->shuttingDown.load(); }

void HttpServer::SetConnectionCap(size_t cap) {
    base::MutexLock lock(impl_->mu);
    impl_->cap = cap;
}

void HttpServer::SetTokenCheck(std::function<bool(std::string_view authorization)> check) {
    base::MutexLock lock(impl_->mu);
    impl_->tokenCheck = std::move(check);
}

bool HttpServer::Impl::admitBeyondCap(int fd, int family, std::string remoteAddr, base::Clock::time_point since,
                                      std::string read) {
    auto rec = std::make_shared<ConnRec>();
    rec->fd = fd;
    rec->remoteAddr = std::move(remoteAddr);
    rec->created = since;
    rec->tcp = true;
    {
        base::MutexLock lock(mu);
        if (shuttingDown.load()) return false;
        rec->id = ++nextConnID;
        conns.emplace(rec->id, rec);
    }
    startHeadDeadline(rec, since);
    startConn(shared_from_this(), rec, family, std::move(read));
    return true;
}

uint64_t HttpServer::RequestsServed() const { return impl_->served.load(); }

base::Status HttpServer::Serve(std::unique_ptr<Listener> listener) {
    {
        base::MutexLock lock(impl_->mu);
        if (impl_->shuttingDown.load()) return base::Fail(ErrServerClosed());
        impl_->listeners.insert(listener.get());
    }
    struct Unregister {
        Impl& impl;
        Listener* l;
        ~Unregister() {
            base::MutexLock lock(impl.mu);
            impl.listeners.erase(l);
        }
    } unregister{*impl_, listener.get()};

    auto pause = 5ms;
    for (;;) {
        auto accepted = listener->Accept();
        if (!accepted) {
            if (impl_->shuttingDown.load()) return base::Fail(ErrServerClosed());
            if (IsTemporaryAcceptError(accepted.error())) {
                log::Instance().Error("http: Accept error",
                                      {log::Err(accepted.error()), log::Duration("retryIn", pause)});
                std::this_thread::sleep_for(pause);
                pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
                continue;
            }
            return base::Fail(accepted.error());
        }
        pause = 5ms;
        auto rec = std::make_shared<ConnRec>();
        rec->fd = accepted->fd;
        rec->remoteAddr = accepted->remoteAddr;
        rec->created = base::Clock::now();
        rec->tcp = accepted->family != AF_UNIX;
        rec->privileged = accepted->privileged;
        rec->uid = accepted->uid;
        if (rec->tcp) {
            ::setsockopt(rec->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUntrustedNotSentLowat,
                         sizeof kUntrustedNotSentLowat);
        }
        bool refused = false, probation = false;
        {
            base::MutexLock lock(impl_->mu);
            if (!accepted->privileged && impl_->cap > 0 && impl_->conns.size() >= impl_->cap) {
                refused = true;
                probation = rec->tcp && impl_->tokenCheck;
            } else {
                rec->id = ++impl_->nextConnID;
                impl_->conns.emplace(rec->id, rec);
            }
        }
        if (probation) {
            Probation::Instance().Add(impl_, std::move(*accepted));
            continue;
        }
        if (refused) {
            impl_->notify(*rec, ConnState::Closed);  // its registration on the socket goes with it
            ::close(rec->fd);
            impl_->warnRefused(impl_->refusedOne(), rec->tcp);
            continue;
        }
        // Before the thread runs, so that its first head finds the deadline running.
        startHeadDeadline(rec, rec->created);
        startConn(impl_, rec, accepted->family, {});
    }
}

base::Status HttpServer::ListenAndServe(std::string_view address) {
    if (impl_->shuttingDown.load()) return base::Fail(ErrServerClosed());
    SV_ASSIGN_OR_RETURN(auto l, ListenTCP(address));
    return Serve(std::move(l));
}

base::Status HttpServer::Shutdown(base::Clock::time_point deadline) {
    impl_->shuttingDown.store(true);
    {
        base::MutexLock lock(impl_->mu);
        for (Listener* l : impl_->listeners) l->Close();
    }
    auto interval = 1ms;
    for (;;) {
        if (impl_->closeIdle()) return base::Ok();
        auto now = base::Clock::now();
        if (now >= deadline) return base::Fail(base::ErrDeadlineExceeded());
        std::this_thread::sleep_for(std::min<base::Clock::duration>(interval, deadline - now));
        interval = std::min<std::chrono::milliseconds>(interval * 2, 500ms);
    }
}

}  // namespace sv::apiserver
