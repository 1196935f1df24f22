#include "sentry/hub.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/panic.h"
#include "base/thread_annotations.h"

namespace sv::sentry {

namespace {

constexpr std::string_view kErrorType = "sv::base::Error";

std::string typeName(const std::type_info& t) {
    int status = 0;
    char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name != nullptr ? name : t.name();
    std::free(name);
    return out;
}

}  // namespace

std::vector<ExceptionValue> ExceptionChain(const base::Error& err) {
    std::vector<ExceptionValue> chain;
    for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
        chain.insert(chain.begin(), ExceptionValue{std::string(kErrorType), e->Text()});
    }
    return chain;
}

std::shared_ptr<Hub> Hub::Clone() const {
    base::MutexLock lock(mu_);
    return std::make_shared<Hub>(client_, scope_);
}

std::shared_ptr<Client> Hub::GetClient() const {
    base::MutexLock lock(mu_);
    return client_;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
    base::MutexLock lock(mu_);
    client_ = std::move(client);
}

void Hub::SetTag(std::string key, std::string value) {
    base::MutexLock lock(mu_);
    scope_.tags[std::move(key)] = std::move(value);
}

void Hub::SetFingerprint(std::vector<std::string> fingerprint) {
    base::MutexLock lock(mu_);
    scope_.fingerprint = std::move(fingerprint);
}

void Hub::SetRequest(RequestData request) {
    base::MutexLock lock(mu_);
    scope_.request = std::move(request);
}

Scope Hub::GetScope() const {
    base::MutexLock lock(mu_);
    return scope_;
}

std::string Hub::CaptureEvent(Event event) {
    std::shared_ptr<Client> client;
    Scope scope;
    {
        base::MutexLock lock(mu_);
        if (!client_) return "";
        client = client_;
        scope = scope_;
    }
    return client->CaptureEvent(std::move(event), scope);
}

std::string Hub::CaptureException(const base::Error& err) {
    Event ev;
    ev.level = Level::Error;
    ev.exception = ExceptionChain(err);
    return CaptureEvent(std::move(ev));
}

std::string Hub::CaptureMessage(std::string_view message) {
    Event ev;
    ev.level = Level::Info;
    ev.message = std::string(message);
    return CaptureEvent(std::move(ev));
}

std::string Hub::CaptureRecovered(std::exception_ptr panic) {
    Event ev;
    ev.level = Level::Fatal;
    try {
        std::rethrow_exception(panic);
    } catch (const base::Panic& p) {
        ev.message = p.what();
    } catch (const base::Error& e) {
        ev.exception = ExceptionChain(e);
    } catch (const std::exception& e) {
        ev.exception = {ExceptionValue{typeName(typeid(e)), e.what()}};
    } catch (...) {
        ev.message = "unknown panic";
    }
    return CaptureEvent(std::move(ev));
}

bool Hub::Flush(std::chrono::milliseconds timeout) const {
    auto client = GetClient();
    return client && client->Flush(timeout);
}

std::shared_ptr<Hub> CurrentHub() {
    // Never destroyed: reports may still be made by threads running at exit.
    static auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
    return *hub;
}

}  // namespace sv::sentry
