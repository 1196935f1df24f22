#pragma once
// Fixed errors of the activity-monitor model, compared by identity.
#include "base/error.h"

namespace sv::models::am {

const base::Error& ErrUnknownSenderObjectType();   // "unknown sender object type"
const base::Error& ErrSenderObjectDoesNotExist();  // "sender object does not exist"
const base::Error& ErrEmptyName();                 // "empty name"
const base::Error& ErrEmptyAddress();              // "empty address"

}  // namespace sv::models::am
