/*
 * Selects and adds the four counters of a statistics item. Sums go through SaturatingAdd, which
 * clamps where plain addition would overflow, and GetSum folds a period's entries with operator+=
 * when the stored total can't be used.
 */
#include "models/am/messages_stat.h"

#include <limits>

#include "models/am/serverlimits/server_limits.h"

namespace sv::models::am {

using constants::LimitMode;
using constants::MessageType;

int64_t MessagesStatItem::GetCount(MessageType t) const {
    return GetCountInMode(serverlimits::CachedInstance().GetLimitMode(), t);
}

int64_t MessagesStatItem::GetCountInMode(LimitMode mode, MessageType t) const {
    if (mode == LimitMode::BySender) return t == MessageType::Ham ? HamCountBySenders : SpamCountBySenders;
    return t == MessageType::Ham ? HamCountByRecipients : SpamCountByRecipients;
}

bool MessagesStatItem::AllZero() const {
    return HamCountBySenders == 0 && SpamCountBySenders == 0 && HamCountByRecipients == 0 && SpamCountByRecipients == 0;
}

int64_t SaturatingAdd(int64_t a, int64_t b, bool* held) {
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    if (held) *held = true;
    // Addition overflows only when both operands have the same sign, so the sign of b tells which
    // bound was crossed: max + 1 gives max, min + -1 gives min.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool MessagesStatItem::AddSaturating(const MessagesStatItem& o) {
    // SaturatingAdd sets the flag and does not clear it, so one flag serves all four additions.
    bool held = false;
    HamCountBySenders = SaturatingAdd(HamCountBySenders, o.HamCountBySenders, &held);
    SpamCountBySenders = SaturatingAdd(SpamCountBySenders, o.SpamCountBySenders, &held);
    HamCountByRecipients = SaturatingAdd(HamCountByRecipients, o.HamCountByRecipients, &held);
    SpamCountByRecipients = SaturatingAdd(SpamCountByRecipients, o.SpamCountByRecipients, &held);
    return held;
}

MessagesStatItem& MessagesStatItem::operator+=(const MessagesStatItem& o) {
    // The held flag is dropped here; a caller that has to report saturation calls AddSaturating
    // itself.
    AddSaturating(o);
    return *this;
}

MessagesStatItem MessagesStat::GetSum() const {
    if (sum && !sum->AllZero()) return *sum;
    MessagesStatItem total;
    if (PeriodStats) {
        for (const auto& [when, item] : *PeriodStats) total += item;
    }
    return total;
}

}  // namespace sv::models::am
