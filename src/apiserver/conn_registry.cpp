/*
 * Keeps two maps in step under one lock: admit stores an entry and raises its uid's count, del
 * takes both back.
 */
#include "apiserver/conn_registry.h"

#include <atomic>

#include "base/thread_annotations.h"

namespace sv::apiserver {

int conns::get(const std::string& key) const {
    base::MutexLock lock(mu_);
    auto it = conns_.find(key);
    return it == conns_.end() ? -1 : it->second.fd;
}

bool conns::admit(const std::string& key, int fd, uid_t uid) {
    base::MutexLock lock(mu_);
    int& n = perUid_[uid];
    // A uid at 63 gets its 64th connection; at 64 it is refused. The refusal leaves no stray zero
    // in perUid_, because the count was already at the bound.
    if (uid != 0 && n >= kMaxConnsPerUid) return false;
    ++n;
    conns_[key] = Entry{fd, uid};
    return true;
}

void conns::del(const std::string& key) {
    base::MutexLock lock(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    auto u = perUid_.find(it->second.uid);
    // The count is dropped with the uid's last connection, so perUid_ holds no uid without one.
    if (u != perUid_.end() && --u->second <= 0) perUid_.erase(u);
    conns_.erase(it);
}

int conns::held(uid_t uid) const {
    base::MutexLock lock(mu_);
    auto it = perUid_.find(uid);
    return it == perUid_.end() ? 0 : it->second;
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
