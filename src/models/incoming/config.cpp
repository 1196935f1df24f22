/*
 * Maps Config to and from JSON; both functions must use the same keys, or a rewritten file loses
 * its values.
 */
#include "models/incoming/config.h"

namespace sv::models::incoming {

void ReadJSON(base::json::Reader& r, Config& c) {
    r.Field("state", c.State).Field("disabled_accounts", c.DisabledAccounts);
}

void WriteJSON(base::json::ObjectWriter& w, const Config& c) {
    w.OmitEmpty("state", c.State).OmitEmpty("disabled_accounts", c.DisabledAccounts);
}

}  // namespace sv::models::incoming
