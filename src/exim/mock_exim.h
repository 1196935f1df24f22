#pragma once
// The MTA substitute of builds with the substitutes on: it logs the submission and takes every message.
#include "exim/client.h"

namespace sv::exim {

class mockExim final : public Client {
public:
    base::Status SendEmail(const std::string& filePath, const std::string& sender,
                           const std::vector<std::string>& recipients) const override;
};

}  // namespace sv::exim
