#pragma once
// Set-up of the activity-monitor model, run once per process by cmd before it dispatches any command (every
// command, like the model's package set-up always did). Later calls do nothing.
//
//   sv::models::am::Init();
//
// In order: the name-to-kind map of constants; an empty daily-statistics cache; the per-kind table and statement
// maps; the sender-object cache with a 600 s lifetime, which starts its sweeper thread (never stopped, never joined);
// the default expiry of list entries.
#include "models/am/clock.h"

namespace sv::models::am {

void Init();

// 2030-01-01 00:00:00 UTC (Unix 1893456000): the default expiry of white- and black-list entries.
SysTime DefaultExpirationDate();

// For tests: empties the caches (whatever the switch says) and the daily cache, removes their put hooks, and
// restores the host clock.
void ResetStateForTesting();

}  // namespace sv::models::am
