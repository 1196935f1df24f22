#pragma once
// Hands a released message back to the mail flow through the MTA.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sv::exim {

inline constexpr const char* kEximPath = "/usr/sbin/exim";

class Client {
public:
    virtual ~Client() = default;
    // Submits the message file with this envelope sender ("" for the null sender) and these recipients; success
    // means the MTA took the message.
    [[nodiscard]] virtual base::Status SendEmail(const std::string& filePath, const std::string& sender,
                                                 const std::vector<std::string>& recipients) const = 0;
};

// The substitute that only logs in a build with the substitutes on, otherwise the MTA at eximPath.
std::unique_ptr<Client> NewClient(const std::string& eximPath = kEximPath);

}  // namespace sv::exim
