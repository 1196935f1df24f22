/*
 * Performs one HTTP request per call on libcurl's multi interface and turns the outcome into a
 * response or a descriptive error. Do opens a body file if there is one, derives a timeout
 * context, configures a fresh easy handle and drives the transfer until it completes or the
 * context wakes the loop. The callbacks share one Transfer on Do's stack: onRead and onSeek supply
 * the body, onWrite and onHeader collect the answer. libcurl's result code then picks the response
 * or the error text. Header fields keep their order and duplicates, and their names match without
 * regard to ASCII case.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/os_error.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace sv::base {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The first request initialises libcurl for the whole process; call_once makes concurrent first
// requests wait until that is done.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Pieces of an absolute URL that the error texts need.
struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets
    std::string port;  // explicit or the scheme's default
};

UrlParts splitUrl(std::string_view url) {
    UrlParts p;
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return p;
    p.scheme = AsciiLower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        p.host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
            p.port = std::string(rest.substr(close + 2));
        }
    } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
        p.host = std::string(rest.substr(0, c));
        p.port = std::string(rest.substr(c + 1));
    } else {
        p.host = std::string(rest);
    }
    if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
    return p;
}

// The URL as failures print it: a password is masked.
std::string redacted(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t authStart = scheme + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    std::string_view auth(url.data() + authStart, (authEnd == std::string::npos ? url.size() : authEnd) - authStart);
    size_t at = auth.rfind('@');
    if (at == std::string_view::npos) return url;
    // Searching only before the "@" keeps a port's colon from passing for a password; a user name
    // alone stays visible.
    size_t colon = auth.substr(0, at).find(':');
    if (colon == std::string_view::npos) return url;
    return url.substr(0, authStart + colon + 1) + "xxxxx" + url.substr(authStart + at);
}

bool isLoopbackHost(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
// and "80" give "[::1]:80".
std::string hostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// State of one request, handed to the callbacks as userp. A bodyFd of 0 or more is the body's
// source; otherwise body must point to the text before onRead or onSeek runs.
struct Transfer {
    // request body
    const std::string* body = nullptr;
    int bodyFd = -1;
    // Next body byte to send. Reads from memory depend on it; a descriptor has its own position,
    // which this merely follows.
    curl_off_t offset = 0;
    // answer
    HttpResponse resp;
    // Set at the blank line that closes a final header block; it selects between the two timeout
    // texts.
    bool headersDone = false;
};

// Hands over at most size * n bytes. Returning 0 marks the end of the body; a read interrupted by
// a signal is repeated, and another failure aborts the transfer.
size_t onRead(char* buf, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t want = size * n;
    if (t->bodyFd >= 0) {
        for (;;) {
            ssize_t got = ::read(t->bodyFd, buf, want);
            if (got >= 0) {
                t->offset += got;
                return static_cast<size_t>(got);
            }
            if (errno != EINTR) return CURL_READFUNC_ABORT;
        }
    }
    size_t left = t->body->size() - static_cast<size_t>(t->offset);
    size_t take = std::min(left, want);
    std::memcpy(buf, t->body->data() + t->offset, take);
    t->offset += static_cast<curl_off_t>(take);
    return take;
}

// libcurl rewinds the body through this when it has to send it again. An offset in memory may
// equal the size, which leaves nothing to send, but not exceed it: onRead subtracts it from the
// size without a check.
int onSeek(void* userp, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(userp);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->bodyFd >= 0) {
        if (::lseek(t->bodyFd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    } else if (offset < 0 || static_cast<size_t>(offset) > t->body->size()) {
        return CURL_SEEKFUNC_FAIL;
    }
    t->offset = offset;
    return CURL_SEEKFUNC_OK;
}

size_t onWrite(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    t->resp.body.append(data, size * n);
    // Reporting the full count tells libcurl that the data was taken; a smaller one would fail the
    // transfer.
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after an interim 1xx one): start over.
        t->resp.headers = Headers();
        t->resp.status = 0;
        size_t sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. Without a
        // space the status stays 0.
        if (sp != std::string_view::npos) t->resp.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    std::string_view trimmed = trimOWS(line);
    if (trimmed.empty()) {
        // The blank line after an interim 1xx block does not count, as the final answer is still
        // to come.
        if (t->resp.status >= 200) t->headersDone = true;
        return size * n;
    }
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t->resp.headers.Add(std::string(trimOWS(trimmed.substr(0, colon))),
                            std::string(trimOWS(trimmed.substr(colon + 1))));
    }
    return size * n;
}

// Fits libcurl's text into a longer message but spares acronyms: "Failed" becomes "failed", "SSL"
// stays.
std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
}

// Sorts by fragments of libcurl's wording; the last text is the fallback for whatever matches none
// of them.
std::string tlsVerifyText(const std::string& curlText) {
    if (curlText.find("expired") != std::string::npos) return "x509: certificate has expired or is not yet valid";
    if (curlText.find("subject name") != std::string::npos || curlText.find("host name") != std::string::npos) {
        return "x509: certificate is not valid for the requested host";
    }
    return "x509: certificate signed by unknown authority";
}

struct Easy {
    CURL* h = curl_easy_init();
    ~Easy() {
        if (h) curl_easy_cleanup(h);
    }
};
struct Multi {
    CURLM* h = curl_multi_init();
    ~Multi() {
        if (h) curl_multi_cleanup(h);
    }
};
// Owns the header list. libcurl keeps only the pointer, so the list must outlive the transfer.
struct Slist {
    curl_slist* l = nullptr;
    ~Slist() { curl_slist_free_all(l); }
    void add(const std::string& s) {
        // Null signals a failed append; keeping the old head then still lets the destructor free
        // the list.
        if (auto* n = curl_slist_append(l, s.c_str())) l = n;
    }
};

}  // namespace

// The first match in insertion order. An empty result means absent or empty; Has() tells the two
// apart.
std::string Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (equalFold(k, name)) return v;
    }
    return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (equalFold(k, name)) out.push_back(v);
    }
    return out;
}

bool Headers::Has(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (equalFold(k, name)) return true;
    }
    return false;
}

void Headers::Set(std::string name, std::string value) {
    // Removes every field of that name, so the new one goes to the end. This must precede the
    // move, while name still holds its text.
    Del(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// Keeps the first character and lowers the rest: "POST" becomes "Post". A non-ASCII byte after the
// first returns the method unchanged.
std::string MethodTitle(std::string_view method) {
    if (method.empty()) return "Get";
    std::string out(method);
    for (size_t i = 1; i < out.size(); ++i) {
        if (static_cast<unsigned char>(out[i]) >= 0x80) return std::string(method);
        out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
    return out;
}

// Reports the first problem found, control characters before escapes, and nullopt if there is
// none. The URL's structure is not examined.
std::optional<Error> CheckURL(const std::string& url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return Errorf("parse {}: net/url: invalid control character in URL", Quote(url));
    }
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') continue;
        // Two hex digits must follow the "%". In "a%4", i is 1 and i + 2 equals the size 3, so the
        // escape is cut short and reported as "%4".
        if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
            return Errorf("parse {}: invalid URL escape {}", Quote(url), Quote(url.substr(i, 3)));
        }
    }
    return std::nullopt;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
    globalInit();
    const std::string method = req.method.empty() ? "GET" : req.method;
    const std::string shownUrl = redacted(req.url);
    // Puts the method and the masked URL before the cause. A causeErr stays reachable for Is();
    // without one the error has no chain.
    auto fail = [&](const std::string& cause, std::optional<Error> causeErr = std::nullopt) {
        std::string text = fmt::format("{} {}: {}", MethodTitle(method), Quote(shownUrl), cause);
        return Fail(causeErr ? Error::Wrap(std::move(text), *causeErr) : Error(std::move(text)));
    };

    Transfer t;
    UniqueFd bodyFile;
    curl_off_t bodySize = 0;
    bool hasBody = false;
    if (!req.bodyFile.empty()) {
        int fd = ::open(req.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Fail(PathError("open", req.bodyFile, errno));
        bodyFile = UniqueFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return Fail(PathError("stat", req.bodyFile, errno));
        // Borrowed: bodyFile keeps ownership until Do returns, after the last callback has run.
        t.bodyFd = fd;
        bodySize = st.st_size;
        hasBody = true;
    } else {
        // Points into the caller's request, which must therefore stay unchanged until Do returns.
        t.body = &req.body;
        bodySize = static_cast<curl_off_t>(req.body.size());
        hasBody = !req.body.empty();
    }

    // The request's own limit is a child of the caller's context, so one wake-up path serves both.
    Context reqCtx = ctx;
    CancelFunc cancelTimeout;
    // Without a positive timeout reqCtx stays the caller's context and cancelTimeout stays empty,
    // which is why CancelOnExit tests it.
    if (req.timeout > Clock::duration::zero()) std::tie(reqCtx, cancelTimeout) = WithTimeout(ctx, req.timeout);
    struct CancelOnExit {
        CancelFunc& f;
        ~CancelOnExit() {
            if (f) f();
        }
    } cancelOnExit{cancelTimeout};
    // The caller's context is asked first and its error reported as it is. If it has none, the
    // request's own timeout has struck, and headersDone picks the wording.
    auto contextFailure = [&]() {
        if (auto e = ctx.Err()) return fail(e->Text(), *e);
        std::string suffix = t.headersDone ? " (Client.Timeout or context cancellation while reading body)"
                                           : " (Client.Timeout exceeded while awaiting headers)";
        return fail(ErrDeadlineExceeded().Text() + suffix, ErrDeadlineExceeded());
    };
    // A context that has already ended fails here, before anything is sent.
    if (reqCtx.Done()) return contextFailure();

    Easy easy;
    Multi multi;
    if (!easy.h || !multi.h) return fail("cannot allocate memory");
    CURL* h = easy.h;
    // Zeroed so that an empty text later means libcurl gave no detail and curl_easy_strerror
    // serves instead.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps libcurl from using signals, which would affect the whole process and not just this
    // thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a 3xx answer goes back to the caller with its headers.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Sends "/../" and "/./" in the path as written; libcurl would otherwise resolve them.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    UrlParts parts = splitUrl(req.url);
    if (!req.unixSocket.empty()) {
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    } else if (isLoopbackHost(parts.host)) {
        // Overrides a proxy set in the environment, for which a loopback address would mean the
        // proxy's own host.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    // NOBODY keeps libcurl from waiting for a body that an answer to HEAD does not carry. A body
    // in the request is not sent either.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
        // POST mode provides the upload for every method that gets here, and CUSTOMREQUEST only
        // replaces the word sent: a GET with a body still goes out as GET. An empty PUT also comes
        // this way and announces length 0.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Slist headers;
    // libcurl's notation: "Name;" sends a header with an empty value, whereas "Name:" would
    // suppress it.
    for (const auto& [k, v] : req.headers.Fields()) headers.add(v.empty() ? k + ";" : k + ": " + v);
    // A name with nothing after the colon stops libcurl from adding its own header: here the wait
    // for "100 Continue", below the default Accept and the form Content-Type when the caller set
    // none.
    headers.add("Expect:");
    if (!req.headers.Has("Accept")) headers.add("Accept:");
    if (!req.headers.Has("Content-Type")) headers.add("Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    curl_multi_add_handle(multi.h, h);
    std::atomic<bool> stopped{false};
    CURLcode code = CURLE_OK;
    bool finished = false;
    {
        CURLM* m = multi.h;
        // The callback refers to stopped and m, so its registration is confined to this block,
        // within the lifetime of both.
        DoneCallback wake = reqCtx.OnDone([&stopped, m] {
            // The flag is set before the wake-up, so the loop finds it when the poll returns. A
            // wake-up that arrives between polls is not lost: it ends the next one at once.
            stopped.store(true);
            curl_multi_wakeup(m);
        });
        while (!stopped.load()) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(m, &running);
            if (mc != CURLM_OK) {
                // No completion message exists in this case, so a general code stands in; finished
                // keeps the failure from being put down to a context that is still live.
                code = CURLE_FAILED_INIT;
                finished = true;
                break;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    code = msg->data.result;
                    finished = true;
                }
            }
            if (finished || running == 0) break;
            // Sleeps until a socket is ready, a wake-up comes or a second has passed.
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi.h, h);

    // A transfer finished with CURLE_OK keeps its answer even if the deadline has just passed; one
    // that finished with an error in an ended context is reported as the context's failure.
    if (!finished || reqCtx.Done()) {
        // A request the context ended, or one that happened to complete at the same moment: the context wins only
        // when the transfer did not complete.
        if (!finished || code != CURLE_OK) return contextFailure();
    }
    // Success means that an answer arrived in full, whatever its status: a 404 or 500 is returned
    // as a response, not as an Error.
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        t.resp.status = static_cast<int>(status);
        return std::move(t.resp);
    }

    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    std::string curlText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    // Prefers the address libcurl recorded for the connection and falls back to the URL's host and
    // port when there is none.
    auto peerAddr = [&]() -> std::string {
        if (!req.unixSocket.empty()) return req.unixSocket;
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
        if (ip != nullptr && ip[0] != '\0' && port > 0) return hostPort(ip, std::to_string(port));
        return hostPort(parts.host, parts.port);
    };
    const std::string net = req.unixSocket.empty() ? "tcp" : "unix";
    switch (code) {
        case CURLE_COULDNT_CONNECT: {
            // libcurl may have no errno to report; the failure then reads as a refused connection.
            int e = osErrno != 0 ? static_cast<int>(osErrno) : ECONNREFUSED;
            Error sys = SyscallError("connect", e);
            Error dial = Wrap(sys, "dial {} {}", net, peerAddr());
            // Passing dial as the cause too lets Is() walk from the result through dial to sys.
            return fail(dial.Text(), dial);
        }
        case CURLE_OPERATION_TIMEDOUT:
            // The 30-second connect limit is the only time limit set on the handle, hence "dial";
            // req.timeout acts through the context instead.
            return fail(fmt::format("dial {} {}: i/o timeout", net, peerAddr()));
        case CURLE_COULDNT_RESOLVE_HOST:
            return fail(fmt::format("dial tcp: lookup {}: no such host", parts.host));
        case CURLE_GOT_NOTHING:
            // The server closed the connection without sending anything; the fixed error is kept
            // as cause, so callers can test for it with Is().
            return fail(ErrEOF().Text(), ErrEOF());
        case CURLE_PARTIAL_FILE:
            return fail(ErrUnexpectedEOF().Text(), ErrUnexpectedEOF());
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
            const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
            // Without an errno there is no system error to wrap, so libcurl's own text has to do.
            if (osErrno == 0) return fail(lowerFirst(curlText));
            Error sys = SyscallError(op, static_cast<int>(osErrno));
            return fail(fmt::format("{} {} {}: {}", op, net, peerAddr(), sys.Text()), sys);
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            return fail("tls: failed to verify certificate: " + tlsVerifyText(curlText));
        case CURLE_UNSUPPORTED_PROTOCOL:
            return fail(fmt::format("unsupported protocol scheme {}", Quote(parts.scheme)));
        case CURLE_READ_ERROR:
            return fail(fmt::format("read {}: {}", req.bodyFile, lowerFirst(curlText)));
        default:
            return fail(lowerFirst(curlText));
    }
}

}  // namespace sv::base
