/*
 * Keeps the large-request budget's counts under one mutex: a total held, plus a per-user map whose
 * entries exist only while the user holds bytes.
 */
#include "TovrinPlatform/control/ControlRequestBudget.h"

namespace tovrin {

bool ControlRequestBudget::reserve(uint32_t uid, size_t bytes) {
    std::lock_guard lock(mutex_);
    size_t& ofUser = ofUser_[uid];
    // Compared by subtraction so nothing overflows: with total 100 and 90 held, 20 bytes exceed
    // the 10 left and are refused.
    if (bytes > total_ - held_ || bytes > perUser_ - ofUser) {
        // The lookup above inserted a zero entry; a refused user who holds nothing leaves none
        // behind.
        if (ofUser == 0) ofUser_.erase(uid);
        return false;
    }
    held_ += bytes;
    ofUser += bytes;
    return true;
}

void ControlRequestBudget::release(uint32_t uid, size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    const auto ofUser = ofUser_.find(uid);
    if (ofUser != ofUser_.end() && (ofUser->second -= bytes) == 0) ofUser_.erase(ofUser);
}

size_t ControlRequestBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace tovrin
