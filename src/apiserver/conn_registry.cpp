#include "apiserver/conn_registry.h"

#include <atomic>

namespace sv::apiserver {

int conns::get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    return it == conns_.end() ? -1 : it->second;
}

void conns::set(const std::string& key, int fd) {
    std::lock_guard lock(mu_);
    conns_[key] = fd;
}

void conns::del(const std::string& key) {
    std::lock_guard lock(mu_);
    conns_.erase(key);
}

std::string conns::NewKey() {
    static std::atomic<uint64_t> next{0};
    return std::to_string(++next);
}

conns& connRegistry() {
    static auto* r = new conns;  // never destroyed: connection threads may outlive main
    return *r;
}

}  // namespace sv::apiserver
