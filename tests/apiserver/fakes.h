#pragma once
// Test doubles of the API server's neighbours: the email controller, the user lookup, the sample sink, and a
// server built on them with a log file to read.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiserver/api_http_server.h"
#include "apiserver/call_sample_sink.h"
#include "apiserver/conn_registry.h"
#include "base/reader.h"
#include "config/config.h"
#include "controllers/email_controller.h"
#include "log/capture.h"
#include "log/log.h"
#include "rspamd/memory_client.h"
#include "testing/status.h"
#include "users/user_provider.h"

namespace sv::apiserver::testing {

class FakeEmailController final : public controllers::EmailController {
public:
    std::function<base::Result<std::vector<controllers::ReleaseResult>>(std::string_view,
                                                                        const std::vector<std::string>&)>
        batchRelease = [](std::string_view, const std::vector<std::string>&) {
            return base::Result<std::vector<controllers::ReleaseResult>>{};
        };
    std::function<base::Status(std::string_view, std::string_view, bool)> del = [](std::string_view, std::string_view,
                                                                                   bool) { return base::Ok(); };
    std::function<base::Result<controllers::EmailContent>(std::string_view, bool)> getMessage =
        [](std::string_view, bool) { return base::Result<controllers::EmailContent>{}; };
    // Reads the whole body by default.
    std::function<base::Status(base::Reader&)> save = [this](base::Reader& r) -> base::Status {
        char buf[4096];
        for (;;) {
            auto n = r.Read(buf, sizeof buf);
            if (!n) return base::Fail(n.error());
            if (*n == 0) return base::Ok();
            saved.append(buf, *n);
        }
    };

    base::Result<std::vector<controllers::ReleaseResult>> BatchRelease(std::string_view doer,
                                                                       const std::vector<std::string>& ids) override {
        calls.push_back("release " + std::string(doer));
        return batchRelease(doer, ids);
    }
    base::Status Delete(std::string_view id, std::string_view accountName, bool isRoot) override {
        calls.push_back("delete " + std::string(id) + " " + std::string(accountName) + (isRoot ? " root" : ""));
        return del(id, accountName, isRoot);
    }
    base::Result<controllers::EmailContent> GetMessage(std::string_view id, bool withRaw) override {
        calls.push_back("get " + std::string(id) + (withRaw ? " raw" : ""));
        return getMessage(id, withRaw);
    }
    base::Status Save(base::Reader& stream) override { return save(stream); }

    std::vector<std::string> calls;
    std::string saved;
};

// Answers the user of a connection from a table of descriptors; any other descriptor is "wrong connection type".
class FakeUserProvider final : public users::UserProvider {
public:
    base::Result<std::string> LookupUser(int connFd) const override {
        std::lock_guard lock(mu);
        lookups.push_back(connFd);
        auto it = users.find(connFd);
        if (it == users.end()) return base::Fail(users::ErrWrongConnectionType());
        return it->second;
    }
    mutable std::mutex mu;
    std::map<int, std::string> users;
    mutable std::vector<int> lookups;
};

class RecordingSink final : public CallSampleSink {
public:
    void AddSample(stat::metrics::APICallSample sample) override {
        std::lock_guard lock(mu);
        samples.push_back(std::move(sample));
    }
    std::vector<stat::metrics::APICallSample> Samples() {
        std::lock_guard lock(mu);
        return samples;
    }
    std::mutex mu;
    std::vector<stat::metrics::APICallSample> samples;
};

// The process logger writes to a scratch file at debug level while the object lives.
class LogFile {
public:
    LogFile() { log::InitLogger("debug", false, {dir_.File("service.log")}); }
    ~LogFile() { log::InitLogger("info", false, {"stdout"}); }
    std::string Text() const {
        log::Instance().Sync();
        return sv::testing::ReadFile(dir_.File("service.log"));
    }
    // Lines holding every one of the parts.
    std::vector<std::string> Lines(std::initializer_list<std::string_view> parts) const {
        std::vector<std::string> out;
        for (const auto& l : sv::testing::Lines(Text())) {
            bool all = true;
            for (auto p : parts) all = all && l.find(p) != std::string::npos;
            if (all) out.push_back(l);
        }
        return out;
    }

private:
    sv::testing::TempDir dir_;
};

// A server on the doubles, built with the configuration as a test sets it.
struct Fixture {
    explicit Fixture(std::string apiVersion = "v1") {
        auto& cfg = config::Instance();
        cfg.Server.RspamdToken = "tok123";
        ServerDeps deps;
        deps.userProvider = users;
        deps.rspamdClient = std::make_shared<rspamd::MemoryClient>();
        deps.samples = sink;
        deps.selectEmails = [this](models::EmailParams& p) -> base::Result<models::EmailResponse> {
            selected.push_back(p);
            return select(p);
        };
        auto s = NewAPIHTTPServer(std::move(apiVersion), "127.0.0.1:0", "", "tok123", ctrl, std::move(deps));
        if (!s) std::abort();
        server = *s;
    }

    // One request through the router, as a connection would serve it.
    // A body from a source is read into the answer returned.
    Response Serve(Request r) {
        Response w;
        server->ServeHTTP(w, r);
        if (!w.BodySource()) return w;
        Response out;
        for (const auto& [k, v] : w.Header().All()) out.AddHeader(k, v);
        out.WriteHeader(w.Status());
        base::StringWriter body;
        SV_EXPECT_OK(w.BodySource()->WriteTo(body));
        EXPECT_EQ(body.Data().size(), w.BodySize());
        SV_EXPECT_OK(out.Write(body.Data()));
        return out;
    }
    Response Serve(std::string method, std::string target, Headers h = {}, std::string body = {}) {
        return Serve(Request::Make(std::move(method), std::move(target), std::move(h), std::move(body)));
    }
    // A request from a Unix-socket peer logged in as user.
    Request AsUser(std::string user, std::string method, std::string target, std::string body = {}) {
        static int nextFd = 1000;
        int fd = nextFd++;
        std::string key = conns::NewKey();
        // Counted as root's: the fake descriptors are never closed, and root has no bound.
        EXPECT_TRUE(connRegistry().admit(key, fd, 0));
        users->users[fd] = std::move(user);
        Request r = Request::Make(std::move(method), std::move(target), {}, std::move(body));
        r.remoteAddr = key;
        return r;
    }

    std::shared_ptr<FakeEmailController> ctrl = std::make_shared<FakeEmailController>();
    std::shared_ptr<FakeUserProvider> users = std::make_shared<FakeUserProvider>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::function<base::Result<models::EmailResponse>(const models::EmailParams&)> select =
        [](const models::EmailParams&) { return base::Result<models::EmailResponse>{}; };
    std::vector<models::EmailParams> selected;
    std::shared_ptr<APIHTTPServer> server;
};

}  // namespace sv::apiserver::testing
