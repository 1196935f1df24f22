/*
 * Each function builds its error on the first call and returns a reference to that same static
 * object afterwards, which is what comparing by identity relies on.
 */
#include "models/am/errors.h"

namespace sv::models::am {

const base::Error& ErrUnknownSenderObjectType() {
    static const base::Error e("unknown sender object type");
    return e;
}

const base::Error& ErrSenderObjectDoesNotExist() {
    static const base::Error e("sender object does not exist");
    return e;
}

const base::Error& ErrEmptyName() {
    static const base::Error e("empty name");
    return e;
}

const base::Error& ErrEmptyAddress() {
    static const base::Error e("empty address");
    return e;
}

}  // namespace sv::models::am
