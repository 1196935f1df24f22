/*
 * Chooses the mail client when it is created: with mocks on, eximPath is ignored and nothing is
 * submitted to an MTA.
 */
#include "exim/client.h"
#include "exim/default_exim.h"
#include "exim/mock_exim.h"
#include "log/log.h"
#include "pkg/mock.h"

namespace sv::exim {

std::unique_ptr<Client> NewClient(const std::string& eximPath) {
    if (pkg::WithMock()) {
        log::Instance().Info("initializing mock exim client");
        return std::make_unique<mockExim>();
    }
    return std::make_unique<defaultExim>(eximPath);
}

}  // namespace sv::exim
