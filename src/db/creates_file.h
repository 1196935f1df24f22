#pragma once
// Whether opening with a connection suffix lets SQLite create a missing database file.
#include <string_view>

namespace sv::db {

// True when the suffix (empty: the default one) has no "mode" option or its last one is "rwc".
bool CreatesFile(std::string_view suffix);

}  // namespace sv::db
