/*
 * Keeps at most one DatagramTap under a mutex: open replaces it, close takes it out before
 * destroying it, and with no tap open, idle reports true and settle runs its callback at once.
 */
#include "TovrinPlatform/live/TapDatagramSource.h"

namespace tovrin {

bool TapDatagramSource::open(Handler handler) {
    std::lock_guard lock(mutex_);
    // Any tap already open is destroyed here, while the lock is held.
    tap_ = DatagramTap::open(std::move(handler), logger_);
    return tap_ != nullptr;
}

void TapDatagramSource::close() {
    std::unique_ptr<DatagramTap> tap;
    {
        std::lock_guard lock(mutex_);
        tap.swap(tap_);
    }
    tap.reset();  // joins the reading thread outside the lock
}

bool TapDatagramSource::idle() const {
    std::lock_guard lock(mutex_);
    return !tap_ || tap_->idle();
}

void TapDatagramSource::settle(absl::AnyInvocable<void()> settled) {
    std::lock_guard lock(mutex_);
    if (tap_) {
        tap_->settle(std::move(settled));
    } else {
        settled();
    }
}

}  // namespace tovrin
