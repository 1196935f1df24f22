#pragma once
// The Unix-socket connections of the process by key: a request's remote address on the socket is its
// connection's key, through which the identity step finds the connection to ask for the peer's credentials.
// The registry also bounds how many connections one local user holds at once. The connection threads call every
// member: admit after the accept, get from a request's identity step, del when the connection ends. `mu_` guards
// both maps.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/thread_annotations.h"

namespace sv::apiserver {

// Simultaneous Unix-socket connections of one peer uid; root has no bound.
inline constexpr int kMaxConnsPerUid = 64;

class conns {
public:
    // The descriptor registered under the key, or -1.
    int get(const std::string& key) const;
    // Registers the connection of the peer uid unless that uid already holds kMaxConnsPerUid; false then.
    [[nodiscard]] bool admit(const std::string& key, int fd, uid_t uid);
    // A missing key is no error.
    void del(const std::string& key);
    // Connections the uid holds now.
    int held(uid_t uid) const;
    // Decimal text, never the same twice in the life of the process (and never a TCP peer's "ip:port").
    static std::string NewKey();

private:
    struct Entry {
        int fd;
        uid_t uid;
    };
    mutable base::Mutex mu_;
    std::map<std::string, Entry> conns_ GUARDED_BY(mu_);
    std::map<uid_t, int> perUid_ GUARDED_BY(mu_);
};

// The one registry of the process.
conns& connRegistry();

}  // namespace sv::apiserver
