#pragma once
// The Unix-socket connections of the process by key: a request's remote address on the socket is its
// connection's key, through which the identity step finds the connection to ask for the peer's credentials.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sv::apiserver {

class conns {
public:
    // The descriptor registered under the key, or -1.
    int get(const std::string& key) const;
    void set(const std::string& key, int fd);
    // A missing key is no error.
    void del(const std::string& key);
    // Decimal text, never the same twice in the life of the process (and never a TCP peer's "ip:port").
    static std::string NewKey();

private:
    mutable std::mutex mu_;
    std::map<std::string, int> conns_;
};

// The one registry of the process.
conns& connRegistry();

}  // namespace sv::apiserver
