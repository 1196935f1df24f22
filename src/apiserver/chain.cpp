/*
 * Builds a route's handler from its steps, and the wrappers that go around such a handler. In
 * chain the steps run first, then the answer is encoded, then the status, the call sample, the log
 * lines and the body follow in that order. An exception from a step skips all of this and travels
 * up through reportingMiddleware, which reports it and throws it on, so recoverMiddleware has to
 * be the outer one of the two. Text taken from the request is masked before it is shortened,
 * because a token cut in half would no longer be found.
 */
#include "apiserver/chain.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "apiserver/conn_registry.h"
#include "base/cut_text.h"
#include "base/json/writer.h"
#include "base/panic.h"
#include "base/query.h"
#include "config/config.h"
#include "helpers/peer_cred.h"
#include "log/log.h"
#include "sentry/request_hub.h"
#include "sentry/sentry.h"

namespace sv::apiserver {

namespace {

constexpr std::string_view kMasked = "[Filtered]";
// With these deleted, nothing below noCacheMiddleware sees a conditional request.
constexpr std::string_view kValidators[] = {"ETag",          "If-Modified-Since", "If-Match",
                                            "If-None-Match", "If-Range",          "If-Unmodified-Since"};

// The cast drops the fraction: 1999 microseconds give 1.
int64_t wholeMillis(base::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An exception_ptr shows its content only when thrown again, so the type is found by catching.
// Anything that is neither a std::exception nor a base::Error gives the fixed text.
std::string panicValue(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const base::Error& e) {
        return e.Text();
    } catch (...) {
        return "unknown exception";
    }
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
    // An empty text is found at every position, so the loop would insert without end.
    if (what.empty()) return;
    // The search goes on behind the inserted text, so it ends even when the replacement contains
    // what is searched for.
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
        s.replace(pos, what.size(), with);
    }
}

std::string mask(std::string s, std::string_view token) {
    if (token.empty()) return s;
    replaceAll(s, token, kMasked);
    const std::string escaped = base::QueryEscape(token);
    // A token that escaping leaves unchanged was already replaced above and needs no second pass.
    if (escaped != token) replaceAll(s, escaped, kMasked);
    return s;
}

// The request body as the handler reads it, its first bytes copied onto the request's report.
class CapturingReader final : public base::Reader {
public:
    CapturingReader(base::Reader& inner, sentry::Hub& hub, const Request& r, std::string token)
        : inner_(inner), hub_(hub), r_(r), token_(std::move(token)) {}

    // The report gets only what the handler really reads; a body left unread adds nothing. The
    // whole captured text is masked again on each capture, so a token split between two reads is
    // found once both parts are in.
    base::Result<size_t> Read(char* buf, size_t n) override {
        auto got = inner_.Read(buf, n);
        if (got && *got > 0 && captured_.size() < sentry::kMaxRequestBody) {
            // With a limit of 4096, two reads of 3000 bytes add 3000 and then 1096; later reads
            // pass through without touching the report.
            captured_.append(buf, std::min(*got, sentry::kMaxRequestBody - captured_.size()));
            hub_.SetRequest(RequestDataOf(r_, token_, captured_));
        }
        return got;
    }

private:
    // The reader, the hub and the request are borrowed: all three must outlive this object, which
    // reportingMiddleware keeps on its stack for one request.
    base::Reader& inner_;
    sentry::Hub& hub_;
    const Request& r_;
    std::string token_;
    std::string captured_;
};

// Whose allowance of "request failed" lines a request uses: a TCP peer's address (whatever its port), a socket
// peer's uid.
std::string peerOf(const Request& r) {
    // The last colon is the one before the port, also for IPv6: "[::1]:5000" gives "[::1]". A peer
    // that reconnects from another port thus stays on the same allowance.
    if (auto colon = r.remoteAddr.rfind(':'); colon != std::string::npos) return r.remoteAddr.substr(0, colon);
    // Without a colon the address serves as the key in the connection registry, whose descriptor
    // gives the peer's credentials. Peers for which either is lacking share the single allowance
    // "socket".
    if (const int fd = connRegistry().get(r.remoteAddr); fd >= 0) {
        if (auto cred = helpers::GetPeerCred(fd)) return "uid " + std::to_string(cred->uid);
    }
    return "socket";
}

}  // namespace

std::string MaskToken(std::string text) { return mask(std::move(text), config::Instance().Server.RspamdToken); }

stat::metrics::APICallSample BuildCallSample(const Request& r, int status, base::Clock::time_point start) {
    // The token is masked before the cut, so that no part of it is left at the edge.
    auto kept = [](std::string text) { return base::CutText(MaskToken(std::move(text)), kMaxSampleTextBytes); };
    stat::metrics::APICallSample s;
    s.Endpoint = kept(r.path);
    s.UserName = r.headers.Get(kCallerHeader);
    s.Method = r.method;
    s.StatusCode = status;
    std::map<std::string, base::json::Value> params;
    const auto query = base::ParseQuery(r.rawQuery);
    size_t left = 0;
    for (const auto& [name, values] : query.All()) {
        // Further names are only counted: 76 different names give 64 entries and the note "(12
        // more parameters)".
        if (params.size() == kMaxSampleParams) {
            ++left;
            continue;
        }
        std::string joined;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) joined.push_back(',');
            joined += values[i];
        }
        // Names that become equal through masking or cutting meet here, and emplace keeps the
        // first.
        params.emplace(kept(name), kept(std::move(joined)));
    }
    if (left > 0) params.emplace(std::string(kSampleParamsLeftOut), fmt::format("({} more parameters)", left));
    s.Params = std::move(params);
    s.Duration = wholeMillis(base::Clock::now() - start);
    return s;
}

void grubCallStat(CallSampleSink& sink, const Request& r, int status, base::Clock::time_point start) {
    sink.AddSample(BuildCallSample(r, status, start));
}

HttpHandler chain(std::vector<Middlewares> steps, std::shared_ptr<CallSampleSink> sink,
                  std::shared_ptr<FailedLines> failed) {
    if (!failed) failed = std::make_shared<FailedLines>();
    // The captured objects are shared by all requests of the route, which may run at the same
    // time; what belongs to one request stays in locals.
    return [steps = std::move(steps), sink = std::move(sink), failed = std::move(failed)](Response& w, Request& r) {
        const auto logger = log::Instance();
        const std::string uri = base::CutText(MaskToken(r.target), kMaxChainURIBytes);
        const std::string method = Logged(r.method);
        logger.Debug("got request", {log::String("method", method), log::String("URI", uri)});
        const auto start = base::Clock::now();

        StepResult last;
        // Each result replaces the one before, so a value or stream from a step that is not the
        // last is dropped. A failing step's own status goes out.
        for (const auto& step : steps) {
            last = step(w, r);
            if (last.err) break;
        }

        std::optional<std::string> body;
        std::optional<base::Error> encodeErr;
        std::optional<base::json::Value> value;
        if (!last.err && last.resp) {
            auto v = last.resp->ToJSON();
            last.resp.reset();  // the answer is held once at a time: the records, their tree, its text
            if (v) {
                auto text = base::json::EncodeIndent(*v);
                if (text) {
                    body = std::move(*text);
                    // The tree is kept past this block only for the debug line; otherwise it is
                    // freed before the answer is written.
                    if (logger.Enabled(log::Level::Debug)) value = std::move(*v);
                } else {
                    encodeErr = text.error();
                }
            } else {
                encodeErr = v.error();
            }
            if (encodeErr) last.status = 500;
        }

        // A failed step's stream is dropped here, so the failure goes out without a content type.
        if (last.err) last.stream.reset();
        if (body || last.stream) w.SetHeader("Content-Type", "application/json");
        w.WriteHeader(last.status);
        // Taken before the body is written: the duration covers the steps and the encoding, not
        // the time a slow client needs to receive the answer.
        grubCallStat(*sink, r, last.status, start);

        const auto now = failed->Now();
        if (last.err && failed->Admit(peerOf(r), now)) {
            logger.Error("request failed",
                         {log::String("error", base::CutText(MaskToken(last.err->Text()), kMaxFailedErrorBytes)),
                          log::String("method", method), log::String("URI", uri), log::Int("status", last.status)});
        }
        // Asked on successful requests too, so the count still comes out after the failures have
        // stopped.
        if (const int64_t held = failed->TakeHeldBack(now); held > 0) {
            logger.Error(fmt::format("{} request failed lines suppressed", held), {log::Int("count", held)});
        }
        // A failure is answered with its status alone.
        if (last.err) return;
        if (encodeErr) {
            sentry::CaptureException(*encodeErr);
            logger.Error("error encoding response", {log::Err(*encodeErr)});
            return;
        }
        if (logger.Enabled(log::Level::Debug)) {
            // Stays null for a streamed or empty answer, and when the compact encoding fails.
            log::Field resp{"resp", nullptr};
            if (value) {
                if (auto compact = base::json::Encode(*value)) resp = log::Raw("resp", std::move(*compact));
            }
            logger.Debug("request success",
                         {log::String("method", method), log::String("URI", uri), log::Int("status", last.status),
                          std::move(resp), log::Int("duration", wholeMillis(base::Clock::now() - start))});
        }
        if (body) {
            // The status is already decided and the sample handed over, so a failed write can only
            // be logged.
            if (auto st = w.WriteOwned(std::move(*body)); !st) {
                logger.Error("error writing response", {log::Err(st.error())});
            }
        } else if (last.stream) {
            if (auto st = w.WriteBody(std::move(last.stream)); !st) {
                logger.Error("error writing response", {log::Err(st.error())});
            }
        }
    };
}

Middleware recoverMiddleware(std::shared_ptr<CallSampleSink> sink) {
    return [sink = std::move(sink)](HttpHandler next) -> HttpHandler {
        return [next = std::move(next), sink](Response& w, Request& r) {
            try {
                next(w, r);
            } catch (const AbortHandler&) {
                w.Abort();
            } catch (...) {
                const std::string value = panicValue(std::current_exception());
                const std::string stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
                log::Instance().Error(
                    "panic is recovered in the http handler",
                    {log::String("method", Logged(r.method)), log::String("URI", Logged(MaskToken(r.target))),
                     log::String("recover", value), log::String("stackTrace", stack)});
                std::fprintf(stderr, "panic: %s\n\n%s\n", value.c_str(), stack.c_str());
                std::fflush(stderr);
                w.WriteHeader(503);
                // The request's start is not known here; passing the present moment makes the
                // duration 0.
                grubCallStat(*sink, r, 503, base::Clock::now());
            }
        };
    };
}

Middleware reportingMiddleware() {
    return [](HttpHandler next) -> HttpHandler {
        return [next = std::move(next)](Response& w, Request& r) {
            const std::string token = config::Instance().Server.RspamdToken;
            sentry::RequestHub hub(RequestDataOf(r, token));
            base::Reader* const body = r.body;
            // The reader lives in this frame, so r.body must get its old pointer back on every way
            // out, or it would dangle. The pointer must not be null on entry.
            CapturingReader capture(*body, hub.GetHub(), r, token);
            r.body = &capture;
            try {
                next(w, r);
            } catch (const AbortHandler&) {
                r.body = body;
                throw;
            } catch (...) {
                // Restored before Repanic, because the exception leaves this frame from there.
                r.body = body;
                hub.Repanic(std::chrono::milliseconds(2000));
            }
            r.body = body;
        };
    };
}

Middleware noCacheMiddleware(std::string expires) {
    return [expires = std::move(expires)](HttpHandler next) -> HttpHandler {
        return [next = std::move(next), expires](Response& w, Request& r) {
            for (auto h : kValidators) r.headers.Del(h);
            // Set before the handler runs, since chain writes the status inside next and headers
            // must be in place by then.
            w.SetHeader("Expires", expires);
            w.SetHeader("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
            w.SetHeader("Pragma", "no-cache");
            // Read by nginx, where 0 turns off caching of the answer.
            w.SetHeader("X-Accel-Expires", "0");
            next(w, r);
        };
    };
}

// West of Greenwich the text names the local day before the epoch's UTC day, which is just as long
// past.
std::string EpochExpires() {
    std::time_t zero = 0;
    std::tm tm{};
    localtime_r(&zero, &tm);
    char buf[128];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    return buf;
}

sentry::RequestData RequestDataOf(const Request& r, std::string_view token, std::string_view body) {
    sentry::RequestData d;
    // Masked first, then cut: no part of the token is left at the edge.
    d.url = Logged(mask("http://" + r.host + r.path, token));
    d.method = Logged(r.method);
    d.queryString = Logged(mask(r.rawQuery, token));
    // Not shortened here: CapturingReader has already bounded what it passes.
    d.data = mask(std::string(body), token);
    for (const auto& [k, v] : r.headers.All()) {
        if (sentry::IsSecretHeader(k)) continue;
        d.headers.emplace_back(Logged(k), Logged(mask(v, token)));
    }
    // "[::1]:5000" gives the address "::1" and the port "5000"; an address without a colon sets
    // neither.
    if (auto colon = r.remoteAddr.rfind(':'); colon != std::string::npos) {
        std::string host = r.remoteAddr.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        d.env["REMOTE_ADDR"] = host;
        d.env["REMOTE_PORT"] = r.remoteAddr.substr(colon + 1);
    }
    return d;
}

}  // namespace sv::apiserver
