#pragma once
// What the two edge objects (SenderEmail, Script) share: finding or storing their chain in the database, offering a
// chain read from there to the cache, and counting a message against the chain.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "models/am/constants/constants.h"
#include "models/am/sender_object.h"

namespace sv::models::am {

class SoCachePut;

class EdgeSenderObject : public senderObject, public EdgeSenderObjectAPI {
public:
    int64_t Count = 0;  // what the message being handled adds: its recipients

    [[nodiscard]] base::Status IncrementHamMessages(const base::Context& ctx) override;
    [[nodiscard]] base::Status IncrementSpamMessages(const base::Context& ctx) override;

protected:
    EdgeSenderObject(std::string name, constants::SoType type, int64_t count);

    // The identity part of Populate; nothing when the object is populated. exist; populate of the object above
    // (which resolves those above it); create when not found, and when nothing was inserted (another writer stored
    // the object first) exist again, the objects above keeping the ids found by their names. A chain that was
    // stored already is offered to the cache, through a put made before the first identity query.
    [[nodiscard]] base::Status populateChain(const base::Context& ctx);

private:
    // Found by name: the object's Id and Limits, and the ids of the objects above from its row.
    [[nodiscard]] virtual base::Result<bool> exist(const base::Context& ctx) = 0;
    // Stored in a short transaction of its own: true when the row was inserted.
    [[nodiscard]] virtual base::Result<bool> create(const base::Context& ctx) = 0;
    // populate of the object right above: true when it, or one above it, was inserted.
    [[nodiscard]] virtual base::Result<bool> populateParent(const base::Context& ctx) = 0;
    // The objects above, nearest first.
    virtual std::vector<senderObject*> parents() = 0;
    virtual void offerTo(const SoCachePut& put) const = 0;

    // This object alone when it is an exclusion; else with the one above, and so on up to the top. Loads the server
    // limits, so it runs before any transaction.
    std::vector<std::string> countedSet();
};

}  // namespace sv::models::am
