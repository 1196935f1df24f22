/*
 * Looks up one sender object by kind name and identifier and hands it out through the LimitUpdater
 * interface.
 */
#include "models/am/typed_sender_object.h"

#include "db/db.h"
#include "models/am/errors.h"
#include "models/am/tables.h"

namespace sv::models::am {

base::Result<std::unique_ptr<LimitUpdater>> NewTypedSenderObject(const std::string& soType, const std::string& id) {
    auto so = std::make_unique<senderObject>();
    so->Id = id;
    so->Type = constants::SoTypeFromString(soType);
    // Has to precede the query: for an unknown kind SelectNameQuery gives an empty text, which is
    // no statement to run.
    if (so->Type == constants::SoType{0}) return base::Fail(ErrUnknownSenderObjectType());
    std::string name;
    if (auto st = db::AMDB().Get(base::Context::Background(), SelectNameQuery(so->Type), {id}, name); !st) {
        // Only a missing row becomes the "does not exist" error; other database errors pass
        // through unchanged, so callers can tell the two apart.
        if (base::Is(st.error(), base::ErrNoRows())) return base::Fail(ErrSenderObjectDoesNotExist());
        return base::Fail(st.error());
    }
    so->Name = std::move(name);
    return std::unique_ptr<LimitUpdater>(std::move(so));
}

}  // namespace sv::models::am
