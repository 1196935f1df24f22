/*
 * Builds the closed-queue error on first call and shares it.
 */
#include "base/bounded_queue.h"

namespace sv::base {

const Error& ErrQueueClosed() {
    static const Error e("queue is closed");
    return e;
}

}  // namespace sv::base
