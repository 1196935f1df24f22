#include "models/am/messages_stat.h"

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

MessagesStatItem& MessagesStatItem::operator+=(const MessagesStatItem& o) {
    HamCountBySenders += o.HamCountBySenders;
    SpamCountBySenders += o.SpamCountBySenders;
    HamCountByRecipients += o.HamCountByRecipients;
    SpamCountByRecipients += o.SpamCountByRecipients;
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
