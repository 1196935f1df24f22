#pragma once
// A sender object named by kind and identifier, as the API's limit change finds it.
#include <memory>
#include <string>

#include "base/error.h"
#include "models/am/sender_object.h"

namespace sv::models::am {

// The bare record (a senderObject: Id, Name read from the database, Type) as a LimitUpdater. A kind name other than
// "account", "domain", "sender_email" or "script" (exact spelling) gives ErrUnknownSenderObjectType(); an identifier
// without a row ErrSenderObjectDoesNotExist(). The name is read on the database handle directly, bound to no context.
[[nodiscard]] base::Result<std::unique_ptr<LimitUpdater>> NewTypedSenderObject(const std::string& soType,
                                                                               const std::string& id);

}  // namespace sv::models::am
