/*
 * Rejects a recipient if a single byte could split or restructure an address list, quoting the
 * whole value in the error.
 */
#include "exim/recipient.h"

#include <algorithm>

#include "base/strings.h"

namespace sv::exim {

base::Status CheckRecipient(std::string_view recipient) {
    // Taking each byte as unsigned keeps UTF-8 bytes from 0x80 up out of the control-character
    // test; as negative chars they would fall below 0x20.
    const bool bad = std::any_of(recipient.begin(), recipient.end(), [](unsigned char c) {
        return c == ',' || c == '<' || c == '>' || c == ' ' || c == '"' || c < 0x20 || c == 0x7f;
    });
    if (bad) return base::Fail(base::Errorf("invalid recipient {}", base::Quote(recipient)));
    return base::Ok();
}

}  // namespace sv::exim
