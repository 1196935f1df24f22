#pragma once
// The user behind an API connection, known by the peer credentials of its Unix-domain socket.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace sv::users {

// The descriptor of a connection that is not there.
inline constexpr int kNoConnection = -1;

// "wrong connection type": the connection is not a Unix-domain stream socket.
const base::Error& ErrWrongConnectionType();

class UserProvider {
public:
    virtual ~UserProvider() = default;
    // The login name of the user running the process at the other end of the connection whose socket is connFd
    // (borrowed: left open and unchanged). Anything but a Unix-domain stream socket, kNoConnection included, is
    // "wrong connection type".
    [[nodiscard]] virtual base::Result<std::string> LookupUser(int connFd) const = 0;
};

// The login name of a uid in the system's user database (the host's name service).
using UidLookup = std::function<base::Result<std::string>(uid_t)>;
// getpwuid_r; a uid without an entry: "user: unknown userid <uid>".
base::Result<std::string> LookupUsername(uid_t uid);

class socketUserProvider final : public UserProvider {
public:
    explicit socketUserProvider(UidLookup lookup = LookupUsername) : lookup_(std::move(lookup)) {}
    base::Result<std::string> LookupUser(int connFd) const override;

private:
    UidLookup lookup_;
};

// Every caller is root.
class mockUserProvider final : public UserProvider {
public:
    base::Result<std::string> LookupUser(int connFd) const override;
};

// The process-wide provider, chosen on first use: mockUserProvider in a build with the substitutes on, else
// socketUserProvider.
std::shared_ptr<UserProvider> NewUserProvider();

}  // namespace sv::users
