/*
 * Counts the installs under way for each user under one mutex: begin refuses at perUser, and end
 * erases a user's entry once its count reaches zero.
 */
#include "TovrinFilter/ListInstallShares.h"

namespace tovrin {

bool ListInstallShares::begin(uint32_t user) {
    std::lock_guard lock(mutex_);
    size_t& underWay = underWay_[user];
    if (underWay >= perUser) return false;
    ++underWay;
    return true;
}

void ListInstallShares::end(uint32_t user) {
    std::lock_guard lock(mutex_);
    const auto underWay = underWay_.find(user);
    if (underWay != underWay_.end() && --underWay->second == 0) underWay_.erase(underWay);
}

}  // namespace tovrin
