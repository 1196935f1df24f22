#pragma once
// The model's fixed errors, compared by identity (base::Is).
#include "base/error.h"

namespace sv::models {

const base::Error& ErrNoSuchAccount();          // "there is no such account"
const base::Error& ErrEmailIDIsEmpty();         // "email ID is empty"
const base::Error& ErrAccountNameIsEmpty();     // "account name is empty"
const base::Error& ErrInvalidEmailDirection();  // "invalid email direction"
const base::Error& ErrMissingRequiredFields();  // "missing required field(s)"
const base::Error& ErrSettingsAreEmpty();       // "settings are empty"
const base::Error& ErrSettingNotFound();        // "update setting failed: setting was not found"

}  // namespace sv::models
