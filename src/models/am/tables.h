#pragma once
// Per-kind table names and statements. Table names reach SQL only from these fixed maps, built by Init; a kind
// outside 1-4 (or a lookup before Init) finds the empty text.
#include <string>

#include "models/am/constants/constants.h"

namespace sv::models::am {

// so_accounts_stat_daily, so_domains_stat_daily, so_sender_emails_stat_daily, so_scripts_stat_daily.
const std::string& DailyStatTable(constants::SoType t);
// so_accounts_stat_hourly, ... so_scripts_stat_hourly.
const std::string& HourlyStatTable(constants::SoType t);
// "SELECT limits FROM so_accounts WHERE id = ?", ...
const std::string& SelectLimitsQuery(constants::SoType t);
// "UPDATE so_accounts SET limits = ? WHERE id = ?", ...
const std::string& UpdateLimitsQuery(constants::SoType t);
// "SELECT account_name FROM so_accounts WHERE id = ?", ...
const std::string& SelectNameQuery(constants::SoType t);

}  // namespace sv::models::am
