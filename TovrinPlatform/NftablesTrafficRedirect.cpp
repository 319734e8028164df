/*
 * Holds at most one installed NftablesRedirect behind a mutex. install replaces the held one with
 * a new one for the listener port, remove tears it down and forgets it, and dropDatagrams is
 * passed on only while one is held.
 */
#include "TovrinPlatform/NftablesTrafficRedirect.h"

namespace tovrin {

NftablesTrafficRedirect::NftablesTrafficRedirect(std::string table, uint32_t bypassMark, const Logger& logger)
    : table_(std::move(table)), bypassMark_(bypassMark), logger_(logger) {}

bool NftablesTrafficRedirect::install(uint16_t listenerPort) {
    std::lock_guard lock(mutex_);
    // A failed install leaves installed_ null, so later drops and removes do nothing.
    installed_ = NftablesRedirect::install({table_, listenerPort, bypassMark_}, logger_);
    return installed_ != nullptr;
}

void NftablesTrafficRedirect::remove() {
    std::lock_guard lock(mutex_);
    if (installed_) installed_->remove();
    installed_.reset();
}

void NftablesTrafficRedirect::dropDatagrams(std::span<const DatagramEnds> flows, double seconds) {
    std::lock_guard lock(mutex_);
    if (installed_) installed_->dropDatagrams(flows, seconds);
}

}  // namespace tovrin
