/*
 * Holds the host's handler while open and calls it synchronously, under the lock, for each
 * delivered datagram; failOpening makes every later open fail.
 */
#include "TovrinPlatform/testing/ManualDatagramSource.h"

namespace tovrin {

bool ManualDatagramSource::open(Handler handler) {
    std::lock_guard lock(mutex_);
    // A failed open leaves any handler from an earlier open in place.
    if (failing_) return false;
    handler_ = std::move(handler);
    return true;
}

void ManualDatagramSource::close() {
    std::lock_guard lock(mutex_);
    handler_.reset();
}

bool ManualDatagramSource::isOpen() const {
    std::lock_guard lock(mutex_);
    return handler_.has_value();
}

bool ManualDatagramSource::deliver(const Datagram& datagram) {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    (*handler_)(datagram);
    return true;
}

}  // namespace tovrin
