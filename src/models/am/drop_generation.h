#pragma once
// How many times a cache was dropped. A request reads it before the database read of what it will put, and the put
// is kept only when no drop came in between: a writer that commits and drops between that read and the put would
// otherwise leave the old state cached until the entry ages out.
//
// Bump and check under the cache's lock (writing side): a put then either sees the bump or runs before the drop,
// which removes what it stored.
#include <atomic>
#include <cstdint>

namespace sv::models::am {

class DropGeneration {
public:
    uint64_t read() const noexcept { return n_.load(std::memory_order_acquire); }
    void bump() noexcept { n_.fetch_add(1, std::memory_order_acq_rel); }
    bool droppedSince(uint64_t seen) const noexcept { return read() != seen; }

private:
    std::atomic<uint64_t> n_{0};
};

}  // namespace sv::models::am
