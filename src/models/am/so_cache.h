#pragma once
// The sender-object cache: copies of sender addresses and scripts (with their parents) found or created in the
// database, served as fresh copies while SenderObject.CacheEnabled is on. The switch is read on every call; while
// it is off nothing is stored, served, dropped or swept.
//
// Locks: seMu_ guards the addresses, scriptMu_ the scripts; where both are held seMu_ comes first. The connection
// threads (verdicts, the activity-monitor routes) get, put and drop; the sweeper's thread cleans. The drop
// generation is an atomic, bumped under the lock of every map a drop empties and read before any lock.
//
// A chain read from the database goes in through SoCachePut, made before the chain's first identity query: the put
// is discarded when any drop happened since. One drop generation serves the whole cache: drops are rare writes of
// an administrator, a discarded put costs the next message one lookup, and a count per name would have to follow
// the account > domain > address hierarchy of the drops and keep names of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "models/am/clock.h"
#include "models/am/constants/constants.h"
#include "models/am/drop_generation.h"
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
    // Stores a copy unless an entry has the name (the first put and its time stay) or a drop happened after
    // `seen` was read from dropGenerationNow(); without `seen`, a put of a chain nothing was read for.
    void putSenderEmail(const SenderEmail& se, uint64_t seen);
    void putSenderEmail(const SenderEmail& se) { putSenderEmail(se, dropGenerationNow()); }
    // Keyed "<account>/<script>".
    std::unique_ptr<Script> getScript(const std::string& scriptName, const std::string& accountName) const;
    void putScript(const Script& script, uint64_t seen);
    void putScript(const Script& script) { putScript(script, dropGenerationNow()); }

    // Counts every drop and dropAll made while enabled.
    uint64_t dropGenerationNow() const { return drops_.read(); }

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
    // For tests: runs in every put given a generation, before its check and without a lock (set it while no
    // request runs).
    void setPutHookForTesting(std::function<void()> hook) { putHook_ = std::move(hook); }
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
    void runPutHook() const {
        if (putHook_) putHook_();
    }

    std::map<std::string, seItem> senderEmails_ GUARDED_BY(seMu_);
    mutable base::SharedMutex seMu_ ACQUIRED_BEFORE(scriptMu_);
    std::map<std::string, scriptItem> scripts_ GUARDED_BY(scriptMu_);
    mutable base::SharedMutex scriptMu_;
    DropGeneration drops_;  // bumped under the lock of every map a drop empties
    const std::chrono::nanoseconds ttl_;
    std::function<void()> putHook_;
    std::jthread sweeper_;
};

// Offers a chain found in the database to the process-wide cache. Make it before the chain's first identity query;
// the put is discarded when the cache was dropped since.
class SoCachePut {
public:
    SoCachePut();
    void operator()(const SenderEmail& se) const;
    void operator()(const Script& script) const;

private:
    soCache* cache_;
    uint64_t seen_ = 0;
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
