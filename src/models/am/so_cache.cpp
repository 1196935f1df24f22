/*
 * Holds copies of address and script chains in two maps, each behind its own reader-writer lock,
 * and hands out further copies, so callers do not share an entry with the cache. A put carries the
 * drop generation read before its database lookup and compares it under the map's lock, which
 * keeps a chain read before a drop from being stored after it. Drops bump that generation while
 * holding the locks of the maps they empty. A sweeper thread removes entries that outlived the
 * ttl, and SoCachePut ties the process-wide instance to the code that reads chains.
 */
#include "models/am/so_cache.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>

#include "base/thread_annotations.h"
#include "config/config.h"
#include "log/log.h"

namespace sv::models::am {

namespace {

using constants::SoType;

// Null until initSoCache runs; until then SoCachePut and DropSenderObjectsCache do nothing.
std::atomic<soCache*> soCacheInstance{nullptr};

}  // namespace

std::string buildScriptKey(const std::string& accountName, const std::string& scriptName) {
    return fmt::format("{}/{}", accountName, scriptName);
}

soCache::soCache(std::chrono::nanoseconds ttl) : ttl_(ttl) {}

// Stops the thread before the maps and mutexes it uses are destroyed. The check covers a cache
// whose sweeper was not started.
soCache::~soCache() {
    if (sweeper_.joinable()) {
        sweeper_.request_stop();
        sweeper_.join();
    }
}

bool soCache::enabled() { return config::Instance().SenderObject.CacheEnabled; }

std::unique_ptr<SenderEmail> soCache::getSenderEmail(const std::string& name) const {
    if (!enabled()) return nullptr;
    base::ReaderLock lock(seMu_);
    auto it = senderEmails_.find(name);
    if (it == senderEmails_.end()) return nullptr;
    log::Instance().Debug("getting sender email from cache", {log::String("name", name)});
    // Copied while the reader lock is held, because a drop or a sweep could free the entry as soon
    // as it is released.
    return it->second.ptr->Copy();
}

void soCache::putSenderEmail(const SenderEmail& se, uint64_t seen) {
    if (!enabled()) return;
    runPutHook();
    base::WriterLock lock(seMu_);
    // Tested under the writer lock that drops also take: either the drop came first and its bump
    // is seen here, or this put comes first and the drop erases the entry. A put that read
    // generation 4 is discarded once a drop has made it 5. An existing entry keeps its creation
    // time, so repeated puts do not extend its life.
    if (drops_.droppedSince(seen) || senderEmails_.contains(se.Name)) return;
    senderEmails_.emplace(se.Name, seItem{se.Copy(), Now()});
    log::Instance().Debug("putting sender email to cache", {log::String("name", se.Name)});
}

std::unique_ptr<Script> soCache::getScript(const std::string& scriptName, const std::string& accountName) const {
    if (!enabled()) return nullptr;
    base::ReaderLock lock(scriptMu_);
    const std::string key = buildScriptKey(accountName, scriptName);
    auto it = scripts_.find(key);
    if (it == scripts_.end()) return nullptr;
    log::Instance().Debug("getting script from cache", {log::String("account/script", key)});
    return it->second.ptr->Copy();
}

void soCache::putScript(const Script& script, uint64_t seen) {
    if (!enabled()) return;
    runPutHook();
    base::WriterLock lock(scriptMu_);
    // The account name comes from the script's own chain and must equal the one later passed to
    // getScript, or the lookup misses.
    const std::string key = buildScriptKey(script.Account.Name, script.Name);
    if (drops_.droppedSince(seen) || scripts_.contains(key)) return;
    scripts_.emplace(key, scriptItem{script.Copy(), Now()});
    log::Instance().Debug("putting script to cache", {log::String("account/script", key)});
}

void soCache::dropSenderObjectByName(const std::string& name, SoType soType) {
    if (!enabled()) return;
    log::Instance().Debug("dropping sender object",
                          {log::String("name", name), log::String("type", constants::String(soType))});
    auto dropAddresses = [&](auto&& matches) REQUIRES(seMu_) {
        std::erase_if(senderEmails_, [&](const auto& kv) { return matches(*kv.second.ptr); });
    };
    switch (soType) {
        case SoType::Account: {
            base::WriterLock se(seMu_);
            base::WriterLock sc(scriptMu_);
            // Bumped with both locks held, so a pending put into either map is ordered against
            // this drop.
            drops_.bump();
            dropAddresses([&](const SenderEmail& e) { return e.Domain.Account.Name == name; });
            std::erase_if(scripts_, [&](const auto& kv) { return kv.second.ptr->Account.Name == name; });
            break;
        }
        case SoType::Domain: {
            base::WriterLock se(seMu_);
            // The counter is shared by both maps, so a script put already under way may be
            // discarded as well; that costs only another lookup.
            drops_.bump();
            dropAddresses([&](const SenderEmail& e) { return e.Domain.Name == name; });
            break;
        }
        case SoType::SenderEmail: {
            base::WriterLock se(seMu_);
            drops_.bump();
            senderEmails_.erase(name);
            break;
        }
        case SoType::Script: {
            base::WriterLock sc(scriptMu_);
            drops_.bump();
            // The map key starts with an account name, which is not given here, so the entries are
            // scanned by script name: "send.php" removes both "a/send.php" and "b/send.php".
            std::erase_if(scripts_, [&](const auto& kv) { return kv.second.ptr->Name == name; });
            break;
        }
    }
}

void soCache::dropAll() {
    if (!enabled()) return;
    // Declared before the locks and filled by swapping, so the old entries are freed on return,
    // after both unlocks, and other threads do not wait for that work.
    std::map<std::string, seItem> oldAddresses;
    std::map<std::string, scriptItem> oldScripts;
    base::WriterLock se(seMu_);
    base::WriterLock sc(scriptMu_);
    drops_.bump();
    oldAddresses.swap(senderEmails_);
    oldScripts.swap(scripts_);
    se.Unlock();
    sc.Unlock();
}

// Leaves the drop generation alone, so a put that began earlier can still store its chain
// afterwards.
void soCache::clearForTesting() {
    base::WriterLock se(seMu_);
    base::WriterLock sc(scriptMu_);
    senderEmails_.clear();
    scripts_.clear();
}

size_t soCache::sizeForTesting() const {
    base::ReaderLock se(seMu_);
    base::ReaderLock sc(scriptMu_);
    return senderEmails_.size() + scripts_.size();
}

void soCache::cleanSenderEmails() {
    base::WriterLock lock(seMu_);
    const SysTime now = Now();
    for (auto it = senderEmails_.begin(); it != senderEmails_.end();) {
        // An entry exactly ttl old stays; it must be older. One clock reading serves the whole
        // pass.
        if (now - it->second.createdAt > ttl_) {
            log::Instance().Debug("cache: deleting sender email", {log::String("name", it->first)});
            it = senderEmails_.erase(it);
        } else {
            ++it;
        }
    }
}

// Applies the same age rule to scripts under scriptMu_ alone, so the two sweeps do not hold both
// locks together.
void soCache::cleanScripts() {
    base::WriterLock lock(scriptMu_);
    const SysTime now = Now();
    for (auto it = scripts_.begin(); it != scripts_.end();) {
        if (now - it->second.createdAt > ttl_) {
            log::Instance().Debug("cache: deleting script", {log::String("name", it->first)});
            it = scripts_.erase(it);
        } else {
            ++it;
        }
    }
}

// Since sweeps are one ttl apart, an entry can last almost two: with a ttl of 60 s, one stored 1 s
// after a sweep is 59 s old at the next and goes at the one after, aged 119 s.
void soCache::cleaner(std::stop_token stop) {
    base::Mutex mu;  // guards nothing: the wait's stop token needs a lock
    std::condition_variable_any wake;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl_);
    auto next = std::chrono::steady_clock::now() + period;
    base::MutexLock lock(mu);
    for (;;) {
        // The predicate stays false, so the wait ends by the deadline or by a stop request, and
        // stop_requested tells the two apart.
        if (lock.WaitUntil(wake, stop, next, [] { return false; }) || stop.stop_requested()) return;
        if (enabled()) {
            cleanSenderEmails();
            cleanScripts();
        }
        // A fixed rate: ticks missed while sweeping are dropped.
        const auto now = std::chrono::steady_clock::now();
        // With a 10 s period, a sweep due at 10 that ends at 34 moves the deadline through 20 and
        // 30 to 40. The period must be above zero for this loop to end.
        do {
            next += period;
        } while (next <= now);
    }
}

void soCache::startSweeper() {
    // A second call leaves the running thread in place.
    if (sweeper_.joinable()) return;
    sweeper_ = std::jthread([this](std::stop_token stop) { cleaner(std::move(stop)); });
}

soCache* initSoCache(std::chrono::nanoseconds ttl) {
    // Never destroyed: the sweeper runs for the life of the process and is never joined on the way out.
    auto* c = new soCache(ttl);
    c->startSweeper();
    // Published last with release order, so a thread that loads the pointer finds a fully built
    // cache.
    soCacheInstance.store(c, std::memory_order_release);
    return c;
}

soCache* SoCacheInstance() { return soCacheInstance.load(std::memory_order_acquire); }

SoCachePut::SoCachePut() : cache_(SoCacheInstance()) {
    // Without a cache at this moment the object stays inert, even if one is created before the
    // put.
    if (cache_ != nullptr) seen_ = cache_->dropGenerationNow();
}

void SoCachePut::operator()(const SenderEmail& se) const {
    if (cache_ != nullptr) cache_->putSenderEmail(se, seen_);
}

void SoCachePut::operator()(const Script& script) const {
    if (cache_ != nullptr) cache_->putScript(script, seen_);
}

void DropSenderObjectsCache() {
    if (soCache* c = SoCacheInstance()) c->dropAll();
}

}  // namespace sv::models::am
