/*
 * Maps a message direction to and from its text and to a column name; the views returned point at
 * string literals, so they never dangle.
 */
#include "models/email_direction.h"

namespace sv::models {

// The default also takes integers cast from a stored row, so 7 reads "undefined".
std::string_view String(EmailDirection d) {
    switch (d) {
        case EmailDirection::Out:
            return "out";
        case EmailDirection::In:
            return "in";
        default:
            return "undefined";
    }
}

// Tests against the two real directions, not Undefined, so a cast value such as 7 counts too.
bool IsUndefined(EmailDirection d) { return d != EmailDirection::Out && d != EmailDirection::In; }

std::string_view GetALUsedBytesColumnName(EmailDirection d) {
    switch (d) {
        case EmailDirection::Out:
            return "used_bytes_out";
        case EmailDirection::In:
            return "used_bytes_in";
        default:
            return "";
    }
}

// "IN" falls through to Undefined, which a direction filter would bind as 0.
EmailDirection EmailDirectionFromString(std::string_view s) {
    if (s == "in") return EmailDirection::In;
    if (s == "out") return EmailDirection::Out;
    return EmailDirection::Undefined;
}

}  // namespace sv::models
