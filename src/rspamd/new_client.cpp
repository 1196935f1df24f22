/*
 * Settles the choice of client once, so that later callers share the instance picked by the first.
 */
#include "base/once.h"
#include "log/log.h"
#include "pkg/mock.h"
#include "rspamd/client.h"
#include "rspamd/memory_client.h"
#include "rspamd/rspamd_client.h"

namespace sv::rspamd {

std::shared_ptr<Client> NewClient() {
    static base::Once once;
    static std::shared_ptr<Client> instance;
    once.Do([] {
        if (pkg::WithMock()) {
            log::Instance().Info("initializing mock rspamd client");
            instance = newMemoryClient();
            // Leaves only the lambda; NewClient still goes on to return the instance.
            return;
        }
        instance = newClient();
    });
    return instance;
}

}  // namespace sv::rspamd
