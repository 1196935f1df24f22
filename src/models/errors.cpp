/*
 * Defines each fixed error as a function returning a reference to one object, so that every caller
 * sees the same identity.
 */
#include "models/errors.h"

namespace sv::models {

// The local static is built at the first call, even when threads race, so other static
// initialisers can use it.
#define SV_FIXED_ERROR(name, text)            \
    const base::Error& name() {               \
        static const base::Error err((text)); \
        return err;                           \
    }

SV_FIXED_ERROR(ErrNoSuchAccount, "there is no such account")
SV_FIXED_ERROR(ErrEmailIDIsEmpty, "email ID is empty")
SV_FIXED_ERROR(ErrAccountNameIsEmpty, "account name is empty")
SV_FIXED_ERROR(ErrInvalidEmailDirection, "invalid email direction")
SV_FIXED_ERROR(ErrMissingRequiredFields, "missing required field(s)")
SV_FIXED_ERROR(ErrSettingsAreEmpty, "settings are empty")
SV_FIXED_ERROR(ErrSettingNotFound, "update setting failed: setting was not found")

#undef SV_FIXED_ERROR

}  // namespace sv::models
