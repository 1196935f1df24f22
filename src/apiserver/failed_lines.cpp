#include "apiserver/failed_lines.h"

#include <algorithm>

#include "base/thread_annotations.h"

namespace sv::apiserver {

namespace {

constexpr auto kPeerRefilled =
    std::chrono::duration<double>(double{FailedLines::kPeerBurst} / FailedLines::kPeerPerSecond);

}  // namespace

void FailedLines::Allowance::refill(Clock::time_point now, double burst, double perSecond) {
    if (now <= at) return;
    lines = std::min(burst, lines + std::chrono::duration<double>(now - at).count() * perSecond);
    at = now;
}

void FailedLines::dropFullPeers(Clock::time_point now) {
    // At most once a second: a flood from new addresses costs a look at every kept peer only that often.
    if (now - lastDrop_ < std::chrono::seconds(1)) return;
    lastDrop_ = now;
    std::erase_if(peers_, [now](const auto& p) { return now - p.second.at >= kPeerRefilled; });
}

bool FailedLines::Admit(std::string_view peer, Clock::time_point now) {
    base::MutexLock lock(mu_);
    all_.refill(now, kAllBurst, kAllPerSecond);
    auto it = peers_.find(std::string(peer));
    if (it == peers_.end()) {
        if (peers_.size() >= kMaxPeers) dropFullPeers(now);
        if (peers_.size() < kMaxPeers) it = peers_.emplace(std::string(peer), Allowance{kPeerBurst, now}).first;
    } else {
        it->second.refill(now, kPeerBurst, kPeerPerSecond);
    }
    const bool peerHasOne = it == peers_.end() || it->second.lines >= 1;
    if (peerHasOne && all_.lines >= 1) {
        all_.lines -= 1;
        if (it != peers_.end()) it->second.lines -= 1;
        return true;
    }
    if (heldBack_.fetch_add(1, std::memory_order_relaxed) == 0) heldSince_ = now;
    return false;
}

int64_t FailedLines::TakeHeldBack(Clock::time_point now) {
    // Every answer asks; only a chain that held lines back takes the lock.
    if (heldBack_.load(std::memory_order_relaxed) == 0) return 0;
    base::MutexLock lock(mu_);
    if (now - heldSince_ < kSayEvery) return 0;
    return heldBack_.exchange(0, std::memory_order_relaxed);
}

}  // namespace sv::apiserver
