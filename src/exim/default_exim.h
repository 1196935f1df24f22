#pragma once
// Runs the MTA as a child process: the message on its standard input, the envelope on its command line.
#include <chrono>
#include <string>
#include <vector>

#include "exim/client.h"
#include "log/log.h"

namespace sv::exim {

// A submission that takes longer is killed; the limit is the submission's own, not its caller's.
inline constexpr std::chrono::seconds kSendTimeout{10};

class defaultExim final : public Client {
public:
    explicit defaultExim(std::string eximPath = kEximPath);
    defaultExim(std::string eximPath, log::Logger logger, std::chrono::milliseconds timeout = kSendTimeout);

    base::Status SendEmail(const std::string& filePath, const std::string& sender,
                           const std::vector<std::string>& recipients) const override;

private:
    std::string eximPath_;
    log::Logger logger_;
    std::chrono::milliseconds timeout_;
};

// The MTA's arguments after the program: "-bm -oep -oi -oMr spam-scanner -f <sender or <>> -- <recipients>".
// "--" ends the options, so a recipient that starts with "-" stays an address.
std::vector<std::string> SendArgs(const std::string& sender, const std::vector<std::string>& recipients);

}  // namespace sv::exim
