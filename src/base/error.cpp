/*
 * Builds immutable error nodes that copies of an Error share, so identity survives copying; each
 * fixed error is made once, on first use.
 */
#include "base/error.h"

namespace sv::base {

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr})) {}

Error Error::Wrap(std::string text, const Error& cause) {
    return Error(std::make_shared<const Rep>(Rep{std::move(text), std::make_shared<const Error>(cause)}));
}

bool Error::Is(const Error& target) const {
    // Compares node pointers, starting with this error itself: two separately built errors reading
    // "EOF" differ, while a Wrap of ErrEOF() matches through its cause.
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
        if (e->rep_ == target.rep_) return true;
    }
    return false;
}

const Error& ErrEOF() {
    static const Error e("EOF");
    return e;
}
const Error& ErrUnexpectedEOF() {
    static const Error e("unexpected EOF");
    return e;
}
const Error& ErrCanceled() {
    static const Error e("context canceled");
    return e;
}
const Error& ErrDeadlineExceeded() {
    static const Error e("context deadline exceeded");
    return e;
}
const Error& ErrNoRows() {
    static const Error e("sql: no rows in result set");
    return e;
}

}  // namespace sv::base
