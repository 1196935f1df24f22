/*
 * Stands in for the MTA by logging the file path and sender and reporting success; the message
 * file is never opened and the recipients aren't logged.
 */
#include "exim/mock_exim.h"

#include "log/log.h"

namespace sv::exim {

base::Status mockExim::SendEmail(const std::string& filePath, const std::string& sender,
                                 const std::vector<std::string>&) const {
    log::Instance().Info("request to sendEmail", {log::String("component", "mockExim"),
                                                  log::String("filePath", filePath), log::String("sender", sender)});
    return base::Ok();
}

}  // namespace sv::exim
