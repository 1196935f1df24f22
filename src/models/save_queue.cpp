#include "models/save_queue.h"

#include <cstdlib>

#include "base/thread_annotations.h"
#include "db/db.h"
#include "log/log.h"
#include "models/timeouts.h"

namespace sv::models {

namespace {

constexpr std::string_view kSavepoint = "message";

#ifdef SV_FAULT_HOOKS
// Test builds: SV_FAULT_FAIL_COMMIT_ACCOUNT=<account> makes every group that holds a message of that account fail
// at its commit, the way a commit that SQLite refuses does.
bool commitFaultFor(const std::string& account) {
    static const std::string doomed = [] {
        const char* v = std::getenv("SV_FAULT_FAIL_COMMIT_ACCOUNT");
        return std::string(v ? v : "");
    }();
    return !doomed.empty() && account == doomed;
}
#else
bool commitFaultFor(const std::string&) { return false; }
#endif

}  // namespace

struct SaveQueue::pending {
    pending(Transactioners& o, int64_t b, const std::string& a, std::span<Operation* const> ops)
        : objects(&o), bytes(b), account(&a), operations(ops) {}

    Transactioners* objects;
    int64_t bytes;
    const std::string* account;
    std::span<Operation* const> operations;
    base::Status result = base::Ok();  // written by the leader while the message is out of the queue
    bool done = false;                 // under mu_, as `lead`
    bool lead = false;
    std::condition_variable cv;
};

SaveQueue& SaveQueue::Instance() {
    static auto* q = new SaveQueue;  // never destroyed: saves may still run while the process ends
    return *q;
}

void SaveQueue::SetLimits(SaveGroupLimits limits) {
    base::MutexLock lock(mu_);
    limits_ = limits;
    if (limits_.maxMessages < 1) limits_.maxMessages = 1;
}

SaveGroupLimits SaveQueue::Limits() const {
    base::MutexLock lock(mu_);
    return limits_;
}

SaveQueue::Totals SaveQueue::Counted() const { return {groups_.load(), messages_.load(), largest_.load()}; }

base::Status SaveQueue::Save(Transactioners& objects, int64_t sizeBytes, const std::string& accountName,
                             std::span<Operation* const> operations) {
    pending self(objects, sizeBytes, accountName, operations);
    base::MutexLock lock(mu_);
    queue_.push_back(&self);
    if (!committing_) {
        committing_ = true;  // nobody commits, so the queue was empty: this one leads
        self.lead = true;
    }
    for (;;) {
        lock.Wait(self.cv, [&]() REQUIRES(mu_) { return self.done || self.lead; });
        if (self.done) return std::move(self.result);

        // The leader is the queue's first: it takes what has queued, within the limits.
        std::vector<pending*> group;
        int64_t bytes = 0;
        while (!queue_.empty() && group.size() < limits_.maxMessages) {
            pending* next = queue_.front();
            if (!group.empty() && bytes + next->bytes > limits_.maxBytes) break;
            bytes += next->bytes;
            group.push_back(next);
            queue_.pop_front();
        }
        lock.Unlock();
        std::vector<pending*> notReached;
        runGroup(group, notReached);
        lock.Lock();
        for (auto it = notReached.rbegin(); it != notReached.rend(); ++it) queue_.push_front(*it);
        for (pending* p : group) {
            p->done = true;
            if (p != &self) p->cv.notify_one();
        }
        self.lead = false;
        if (queue_.empty()) {
            committing_ = false;
        } else {
            queue_.front()->lead = true;
            queue_.front()->cv.notify_one();
        }
    }
}

void SaveQueue::runGroup(std::vector<pending*>& group, std::vector<pending*>& notReached) {
    ScopedTimeout deadline(kSaveEmailTimeout);
    const base::Context& ctx = deadline.Ctx();

    auto tx = db::QuarantineDB().Begin(ctx);
    if (!tx) {
        for (pending* p : group) p->result = base::Fail(base::Errorf("failed to init transaction: {}", tx.error()));
        groups_.fetch_add(1, std::memory_order_relaxed);
        messages_.fetch_add(group.size(), std::memory_order_relaxed);
        return;
    }

    std::vector<pending*> held;  // the messages the commit holds
    bool faulted = false;
    size_t reached = 0;
    // A lone message needs no savepoint: the transaction is its own. SQLite keeps a savepoint's journal in a temp
    // file of its own, which would cost every lone store a file created, written and removed.
    const bool alone = group.size() == 1;
    for (pending* p : group) {
        ++reached;
        if (auto st = alone ? base::Ok() : tx->Savepoint(kSavepoint); !st) {
            p->result = base::Fail(base::Errorf("failed to init transaction: {}", st.error()));
            break;
        }
        base::Status st = base::Ok();
        for (auto& o : *p->objects) {
            if (auto w = o->AppendToInsertTnx(ctx, *tx); !w) {
                st = base::Fail(base::Errorf("failed to append to insert: {}", w.error()));
                break;
            }
        }
        if (st) {
            for (Operation* op : p->operations) {
                if (auto d = op->Do(); !d) {
                    st = base::Fail(base::Errorf("failed to do operation: {}", d.error()));
                    break;
                }
            }
        }
        if (!st) {
            p->result = std::move(st);
            // Only this message's rows and usage go; a failed rollback means the transaction itself is gone.
            if (alone) break;  // nothing is held: the transaction rolls back when it goes
            if (!tx->RollbackTo(kSavepoint)) break;
            continue;
        }
        held.push_back(p);
        faulted = faulted || commitFaultFor(*p->account);
        if (!alone && !tx->ReleaseSavepoint(kSavepoint)) break;
    }
    notReached.assign(group.begin() + static_cast<std::ptrdiff_t>(reached), group.end());
    group.resize(reached);
    groups_.fetch_add(1, std::memory_order_relaxed);
    messages_.fetch_add(group.size(), std::memory_order_relaxed);
    for (uint64_t seen = largest_.load(); group.size() > seen && !largest_.compare_exchange_weak(seen, group.size());) {
    }

    if (faulted) (void)tx->Rollback();
    if (held.empty()) return;  // the transaction rolls back when it goes
    auto st = tx->Commit();
    if (!st) {
        for (pending* p : held) p->result = base::Fail(base::Errorf("failed to commit transaction: {}", st.error()));
    }
    if (group.size() > 1) {
        log::Instance().Debug("saves committed together",
                              {log::Int("messages", static_cast<int64_t>(group.size())),
                               log::Int("committed", st ? static_cast<int64_t>(held.size()) : 0)});
    }
}

}  // namespace sv::models
