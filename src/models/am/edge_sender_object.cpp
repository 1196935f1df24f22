#include "models/am/edge_sender_object.h"

#include <utility>

#include "models/am/internal/counting.h"
#include "models/am/so_cache.h"

namespace sv::models::am {

EdgeSenderObject::EdgeSenderObject(std::string name, constants::SoType type, int64_t count)
    : senderObject(std::move(name), type), Count(count) {}

base::Status EdgeSenderObject::populateChain(const base::Context& ctx) {
    if (IsPopulated()) return base::Ok();
    const SoCachePut offer;  // before the first identity query
    SV_ASSIGN_OR_RETURN(const bool found, exist(ctx));
    SV_ASSIGN_OR_RETURN(bool fresh, populateParent(ctx));
    if (!found) {
        SV_ASSIGN_OR_RETURN(const bool inserted, create(ctx));
        if (inserted) {
            fresh = true;
        } else {
            // Take the stored row, keeping the parents found by name.
            const std::vector<senderObject*> above = parents();
            std::vector<std::string> ids;
            ids.reserve(above.size());
            for (const senderObject* p : above) ids.push_back(p->Id);
            SV_TRY(exist(ctx));
            for (size_t i = 0; i < above.size(); ++i) above[i]->Id = std::move(ids[i]);
        }
    }
    // A chain stored just now has not read the white list yet: the next request finds it and caches the flag.
    if (!fresh) offerTo(offer);
    return base::Ok();
}

std::vector<std::string> EdgeSenderObject::countedSet() {
    std::vector<std::string> ids{Id};
    if (LimitsIsExclusion()) return ids;
    for (const senderObject* p : parents()) {
        ids.push_back(p->Id);
        if (p->LimitsIsExclusion()) break;
    }
    return ids;
}

base::Status EdgeSenderObject::IncrementHamMessages(const base::Context& ctx) {
    SV_TRY(Populate(ctx, periodNone));
    // Before BEGIN: the first use of the server limits loads them in a transaction of its own.
    const auto ids = countedSet();
    return internal::IncrementHam(ctx, ids, Count);
}

base::Status EdgeSenderObject::IncrementSpamMessages(const base::Context& ctx) {
    SV_TRY(Populate(ctx, periodNone));
    const auto ids = countedSet();
    return internal::IncrementSpam(ctx, ids, Count);
}

}  // namespace sv::models::am
