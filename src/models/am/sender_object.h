#pragma once
// Sender objects: the views through which the rest of the system sees them, and the part common to every kind.
//
// A message is counted against edge objects (a SenderEmail with its Domain and that domain's Account, or a Script
// with its Account). Each request builds its own chains; nothing here is shared between tasks, and no record
// carries a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "db/sql.h"
#include "models/am/constants/constants.h"
#include "models/am/messages_stat.h"
#include "models/am/rate_limit.h"
#include "models/am/time_period.h"

namespace sv::models::am {

// The one operation the API's limit change needs.
class LimitUpdater {
public:
    virtual ~LimitUpdater() = default;

    // Stores a new limit for the object (-1: the server default; 0: no limit; a value equal to the current
    // default is stored as -1) in one transaction under ctx. The object's cache entries are dropped before and
    // again after the commit; the object's own Limits field is left as it was. The so_rate_limited row goes when
    // the new effective limit is looser than the previous one. An identifier without a row gives
    // ErrSenderObjectDoesNotExist(); other failures come back unchanged.
    [[nodiscard]] virtual base::Status UpdateLimit(const base::Context& ctx, int64_t limit) = 0;
};

// What every sender object offers.
class BaseSenderObjectAPI : public virtual LimitUpdater {
public:
    virtual int64_t GetHamMessages(TimePeriod period) const = 0;
    virtual int64_t GetLimits() const = 0;
    virtual int64_t GetMinTimestamp() const = 0;
    virtual const std::string& GetName() const = 0;
    // A sender address's domain, a domain's or a script's account; nullptr for an account.
    virtual const BaseSenderObjectAPI* GetParent() const = 0;
    virtual int64_t GetSpamMessages(TimePeriod period) const = 0;
    // The statistics loaded for the period; nullptr when not loaded.
    virtual std::shared_ptr<const MessagesStat> GetStat(TimePeriod period) const = 0;
    virtual constants::SoType GetType() const = 0;
    virtual bool IsLimitSet() const = 0;
    virtual bool IsPopulated() const = 0;
    virtual bool IsWhitelisted() const = 0;
    virtual bool LimitsIsExclusion() const = 0;
};

// The objects a message is counted against: SenderEmail and Script.
class EdgeSenderObjectAPI : public virtual BaseSenderObjectAPI {
public:
    // Find or create in the database: a ham row per counted object, in one transaction.
    [[nodiscard]] virtual base::Status IncrementHamMessages(const base::Context& ctx) = 0;
    // Turns the latest raw ham row of each counted object into a spam row, in one transaction.
    [[nodiscard]] virtual base::Status IncrementSpamMessages(const base::Context& ctx) = 0;
    // Makes sure the chain exists in the database, then loads the period for every object of the chain.
    [[nodiscard]] virtual base::Status Populate(const base::Context& ctx, TimePeriod period) = 0;
    // Populates the chain for the period, then decides whether this message (1 in limit mode 1, else Count) takes
    // the object or an ancestor over a non-zero limit by ham counts; the first such object is the cause. A limited
    // result is logged ("limit exceeded") and recorded in so_rate_limited; failures of the record are only logged.
    // Errors: the population's ("se populate failed: %w" / "script populate failed: %w") and a failed BEGIN.
    [[nodiscard]] virtual base::Result<RateLimitResult> RateLimited(const base::Context& ctx, TimePeriod period) = 0;
};

// The part common to all kinds; a bare one (as NewTypedSenderObject gives) has no parent.
class senderObject : public virtual BaseSenderObjectAPI {
public:
    senderObject() = default;
    senderObject(std::string name, constants::SoType type) : Name(std::move(name)), Type(type) {}

    std::string Id;  // empty until found or stored
    std::string Name;
    constants::SoType Type{0};
    int64_t Limits = 0;  // effective: a stored -1 is replaced by the server default of the kind
    bool Whitelisted = false;

    int64_t GetHamMessages(TimePeriod period) const override;
    int64_t GetLimits() const override { return Limits; }
    int64_t GetMinTimestamp() const override { return minTimestamp_; }
    const std::string& GetName() const override { return Name; }
    const BaseSenderObjectAPI* GetParent() const override { return nullptr; }
    int64_t GetSpamMessages(TimePeriod period) const override;
    std::shared_ptr<const MessagesStat> GetStat(TimePeriod period) const override;
    constants::SoType GetType() const override { return Type; }
    // Limits is not 0.
    bool IsLimitSet() const override { return Limits != 0; }
    bool IsPopulated() const override { return !Id.empty(); }
    bool IsWhitelisted() const override { return Whitelisted; }
    // The effective limit differs from the current server default of the kind.
    bool LimitsIsExclusion() const override;

    bool isPopulatedForPeriod(TimePeriod period) const;
    void setPopulatedForPeriod(TimePeriod period, std::shared_ptr<const MessagesStat> stat);

    // Loads one period once (periods 2, 3 and 4 only as parts of period 1).
    [[nodiscard]] base::Status populateInfo(const base::Context& ctx, TimePeriod period);

    [[nodiscard]] base::Status UpdateLimit(const base::Context& ctx, int64_t limit) override;

    // Upserts the object's so_rate_limited row on tx: the time of its earliest so_stats row of the last hour, else
    // now.
    [[nodiscard]] base::Status insertOrUpdateRateLimitedRecord(const base::Context& ctx, db::Querier& tx) const;

protected:
    // The identity, limit and white-list flag of another record, without statistics.
    void copyIdentityFrom(const senderObject& o);

private:
    int64_t getMessages(TimePeriod period, constants::MessageType t) const;
    void buildPopulatedAllTheTime();
    [[nodiscard]] base::Status populateMinTimestamp(const base::Context& ctx);
    [[nodiscard]] base::Status populateRawCount(const base::Context& ctx, TimePeriod period);

    std::map<TimePeriod, std::shared_ptr<const MessagesStat>> populatedSet_;
    int64_t minTimestamp_ = 0;
};

// A random version-4 UUID in its 36-character text form.
std::string NewSenderObjectId();

// The raw counts (ham, spam) of period 4 or 5 of one object from the plain statement over its so_stats rows, however
// many: sums in the by-recipients mode, else the rows whose count is not 0. What populateRawCount's reads of the
// buckets stand in for (its sums saturate where these fail with "integer overflow").
[[nodiscard]] base::Result<std::pair<int64_t, int64_t>> RawCountPlain(const base::Context& ctx, const std::string& id,
                                                                      TimePeriod period, bool byRecipients);

}  // namespace sv::models::am
