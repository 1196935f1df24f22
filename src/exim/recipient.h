#pragma once
// What a recipient may hold before it becomes one argument of the MTA: the MTA reads each argument as a list of
// addresses, so a stored recipient must never bring more than one.
#include <string_view>

#include "base/error.h"

namespace sv::exim {

// Fails with `invalid recipient "<recipient>"` for a recipient with a comma, "<", ">", a blank, a double quote or a
// control character. The empty recipient passes: the MTA gets it as one empty argument.
[[nodiscard]] base::Status CheckRecipient(std::string_view recipient);

}  // namespace sv::exim
