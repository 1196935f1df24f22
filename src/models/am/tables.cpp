/*
 * Builds, once per process, the table names and SQL texts of the sender object kinds and serves
 * them by reference. BuildTables fills a static set of maps and then publishes its address through
 * an atomic pointer; the public getters differ only in the map they hand to lookup, which reads
 * that pointer. The maps are not changed after publication, so readers need no lock.
 */
#include "models/am/tables.h"

#include <atomic>
#include <map>

#include "base/once.h"
#include "models/am/internal/tables.h"

namespace sv::models::am {

namespace {

using constants::SoType;
using KindMap = std::map<SoType, std::string>;

struct Tables {
    KindMap daily, hourly, selectLimits, updateLimits, selectName;
};

std::atomic<const Tables*> tables{nullptr};

// The member pointer m selects the map to search. The result refers to a map entry or to the
// static empty string, and both outlive the call.
const std::string& lookup(KindMap Tables::*m, SoType t) {
    static const std::string empty;
    const Tables* ts = tables.load(std::memory_order_acquire);
    if (ts == nullptr) return empty;
    auto it = (ts->*m).find(t);
    return it == (ts->*m).end() ? empty : it->second;
}

}  // namespace

namespace internal {

void BuildTables() {
    static base::Once once;
    once.Do([] {
        static Tables ts;
        const std::pair<SoType, std::string> kinds[] = {{SoType::Account, "so_accounts"},
                                                        {SoType::Domain, "so_domains"},
                                                        {SoType::SenderEmail, "so_sender_emails"},
                                                        {SoType::Script, "so_scripts"}};
        const std::map<SoType, std::string> nameColumns = {{SoType::Account, "account_name"},
                                                           {SoType::Domain, "domain_name"},
                                                           {SoType::SenderEmail, "sender_email"},
                                                           {SoType::Script, "script_name"}};
        // For SoType::Domain this yields "so_domains_stat_daily" and "SELECT domain_name FROM
        // so_domains WHERE id = ?". A new kind needs an entry in both lists above, because at()
        // throws when the name column is missing.
        for (const auto& [kind, table] : kinds) {
            ts.daily[kind] = table + "_stat_daily";
            ts.hourly[kind] = table + "_stat_hourly";
            ts.selectLimits[kind] = "SELECT limits FROM " + table + " WHERE id = ?";
            ts.updateLimits[kind] = "UPDATE " + table + " SET limits = ? WHERE id = ?";
            ts.selectName[kind] = "SELECT " + nameColumns.at(kind) + " FROM " + table + " WHERE id = ?";
        }
        // Stored after the loop and with release order, paired with the acquire load in lookup, so
        // a reader that sees the pointer also sees complete maps.
        tables.store(&ts, std::memory_order_release);
    });
}

}  // namespace internal

const std::string& DailyStatTable(SoType t) { return lookup(&Tables::daily, t); }
const std::string& HourlyStatTable(SoType t) { return lookup(&Tables::hourly, t); }
const std::string& SelectLimitsQuery(SoType t) { return lookup(&Tables::selectLimits, t); }
const std::string& UpdateLimitsQuery(SoType t) { return lookup(&Tables::updateLimits, t); }
const std::string& SelectNameQuery(SoType t) { return lookup(&Tables::selectName, t); }

}  // namespace sv::models::am
