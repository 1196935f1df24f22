#pragma once
// The ordinary (non-system) users of the host, from the user file and the minimum user id of the login
// definitions.
#include <cstdint>
#include <string>
#include <vector>

#include "log/log.h"

namespace sv::users {

inline constexpr const char* kPasswdFile = "/etc/passwd";
inline constexpr const char* kLoginDefsFile = "/etc/login.defs";
// The minimum user id when the login definitions do not give one.
inline constexpr int64_t kDefaultUIDMin = 1000;

// One line of the user file.
struct uuser {
    std::string userName;
    std::string password;
    int64_t uid = 0;
    int64_t gid = 0;
    std::string gecos;
    std::string home;
    std::string shell;

    bool operator==(const uuser&) const = default;
};

// The users in file order.
class Users {
public:
    Users() = default;
    explicit Users(std::vector<uuser> items) : items_(std::move(items)) {}

    const std::vector<uuser>& Items() const { return items_; }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }

    // The user names in ascending byte order ([] when there are none).
    std::vector<std::string> GetUsersList() const;

private:
    std::vector<uuser> items_;
};

// The users whose id is at least the minimum of the login definitions; an empty list when any user line is
// malformed. The paths are the system's files unless a test gives its own.
Users NewUnixUsersList(const std::string& passwdPath = kPasswdFile, const std::string& loginDefsPath = kLoginDefsFile);
Users NewUnixUsersList(const std::string& passwdPath, const std::string& loginDefsPath, const log::Logger& logger);

}  // namespace sv::users
