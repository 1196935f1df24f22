#pragma once
// Stores that reach the database while another commit runs go in together: one transaction for the group, a
// savepoint for each message. A message whose statements or operations fail rolls back to its own savepoint and
// gets its own error; the others commit. Each caller returns only after the commit that holds its message.
//
//   auto st = models::SaveQueue::Instance().Save(objects, email.SizeBytes, email.AccountName, operations);
//
// No timer: a lone store commits at once, and a group is what has queued while the commit before it ran, up to the
// limits (64 messages or 8 MiB of message files by default; the first message of a group always goes in).
//
// Any thread may call; the connection threads' stores call Save, and the caller that leads a group runs its
// commit on its own thread. `mu_` guards the queue, the leader's flag and the limits (and each waiting message's
// done and lead flags); the counts are atomics.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "models/email.h"
#include "models/transactioner.h"

namespace sv::models {

struct SaveGroupLimits {
    size_t maxMessages = 64;
    int64_t maxBytes = int64_t{8} << 20;
};

class SaveQueue {
public:
    // The process's queue: every Save of Email goes through it.
    static SaveQueue& Instance();

    // Runs the writers (in order) and then the operations of one message in the next group, and returns once that
    // group's commit is done. Failures: "failed to init transaction: %s", "failed to append to insert: %s",
    // "failed to do operation: %s", "failed to commit transaction: %s"; the last one goes to every message that the
    // failed commit held.
    [[nodiscard]] base::Status Save(Transactioners& objects, int64_t sizeBytes, const std::string& accountName,
                                    std::span<Operation* const> operations);

    // {1, ...} gives one transaction per message.
    void SetLimits(SaveGroupLimits limits);
    SaveGroupLimits Limits() const;

    struct Totals {
        uint64_t groups = 0;
        uint64_t messages = 0;  // messages that went through a commit, failed or not
        uint64_t largest = 0;   // messages of the largest group
    };
    Totals Counted() const;

private:
    struct pending;

    // Runs one group; the messages it did not reach (SQLite ended the transaction under it) are left out of
    // `group` and must queue again.
    void runGroup(std::vector<pending*>& group, std::vector<pending*>& notReached);

    mutable base::Mutex mu_;
    std::deque<pending*> queue_ GUARDED_BY(mu_);
    bool committing_ GUARDED_BY(mu_) = false;
    SaveGroupLimits limits_ GUARDED_BY(mu_);

    std::atomic<uint64_t> groups_{0};
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> largest_{0};
};

}  // namespace sv::models
