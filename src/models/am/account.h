#pragma once
// The two kinds above the edge objects: the hosting account and the sender's domain.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "models/am/sender_object.h"

namespace sv::models::am {

class Account final : public senderObject {
public:
    Account() : senderObject({}, constants::SoType::Account) {}
    explicit Account(std::string name) : senderObject(std::move(name), constants::SoType::Account) {}

    // A copy with the identity, limit and flag only.
    Account Copy() const;

    // Found by name: (found, failure). An empty name is ErrEmptyName().
    [[nodiscard]] base::Result<bool> exist(const base::Context& ctx);
    // Inserted in a short transaction of its own: (inserted, failure).
    [[nodiscard]] base::Result<bool> create(const base::Context& ctx);
    // exist, else create (re-read after a lost race); true when this call inserted the row.
    [[nodiscard]] base::Result<bool> populate(const base::Context& ctx);
};

class Domain final : public senderObject {
public:
    Domain() : senderObject({}, constants::SoType::Domain) {}
    Domain(std::string name, am::Account account)
        : senderObject(std::move(name), constants::SoType::Domain), Account(std::move(account)) {}

    am::Account Account;

    const BaseSenderObjectAPI* GetParent() const override { return &Account; }

    Domain Copy() const;

    // Found by name, with its stored account id and its white-list flag.
    [[nodiscard]] base::Result<bool> exist(const base::Context& ctx);
    [[nodiscard]] base::Result<bool> create(const base::Context& ctx);
    // exist; the account's populate, always (ids found by name win); create when missing. True when this call
    // inserted the domain or the account.
    [[nodiscard]] base::Result<bool> populate(const base::Context& ctx);
};

Account NewAccount(std::string name);
// An empty domain name becomes "<account>:UNMANAGED".
Domain NewDomain(const std::string& accountName, const std::string& domainName);

}  // namespace sv::models::am
