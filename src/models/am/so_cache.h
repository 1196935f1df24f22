#pragma once
// The sender-object cache: copies of sender addresses and scripts (with their parents) found or created in the
// database, served as fresh copies while SenderObject.CacheEnabled is on. The switch is read on every call; while
// it is off nothing is stored, served, dropped or swept.
//
// Locks: seMu_ guards the addresses, scriptMu_ the scripts; where both are held seMu_ comes first.
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "models/am/clock.h"
#include "models/am/constants/constants.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"

namespace sv::models::am {

class soCache {
public:
    // Empty maps; no sweeper (initSoCache starts it).
    explicit soCache(std::chrono::nanoseconds ttl);
    ~soCache();
    soCache(const soCache&) = delete;
    soCache& operator=(const soCache&) = delete;

    // A fresh copy of the cached address, or nullptr. The entry's age is not looked at.
    std::unique_ptr<SenderEmail> getSenderEmail(const std::string& name) const;
    // Stores a copy unless an entry has the name (the first put and its time stay).
    void putSenderEmail(const SenderEmail& se);
    // Keyed "<account>/<script>".
    std::unique_ptr<Script> getScript(const std::string& scriptName, const std::string& accountName) const;
    void putScript(const Script& script);

    // Removes the named object's entries and those below it: an account's addresses (by their domain's account)
    // and scripts, a domain's addresses, one address, or a script name in every account.
    void dropSenderObjectByName(const std::string& name, constants::SoType soType);
    void dropAll();

    // Remove the entries older than the time to live (by the model clock).
    void cleanSenderEmails();
    void cleanScripts();

    // Starts the sweeper: every ttl, while enabled, cleanSenderEmails then cleanScripts.
    void startSweeper();

    std::chrono::nanoseconds ttl() const { return ttl_; }

    // For tests: empties both maps whatever the switch says.
    void clearForTesting();
    size_t sizeForTesting() const;

private:
    struct seItem {
        std::unique_ptr<SenderEmail> ptr;
        SysTime createdAt;
    };
    struct scriptItem {
        std::unique_ptr<Script> ptr;
        SysTime createdAt;
    };

    static bool enabled();
    void cleaner(std::stop_token stop);

    std::map<std::string, seItem> senderEmails_;
    mutable std::shared_mutex seMu_;
    std::map<std::string, scriptItem> scripts_;
    mutable std::shared_mutex scriptMu_;
    const std::chrono::nanoseconds ttl_;
    std::jthread sweeper_;
};

// "<account>/<script>".
std::string buildScriptKey(const std::string& accountName, const std::string& scriptName);

// Creates the process-wide cache with its sweeper (step 3 of Init); the sweeper is never stopped.
soCache* initSoCache(std::chrono::nanoseconds ttl);
// The process-wide cache, or nullptr before Init.
soCache* SoCacheInstance();

// dropAll on the process-wide cache when it exists.
void DropSenderObjectsCache();

}  // namespace sv::models::am
