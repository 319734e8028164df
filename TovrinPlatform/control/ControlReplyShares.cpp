#include "TovrinPlatform/control/ControlReplyShares.h"

namespace tovrin {

void ControlReplyShares::Share::release(size_t requests, size_t bytes) {
    if (requests > 0) requests_.fetch_sub(requests);
    if (bytes > 0) bytes_.fetch_sub(bytes);
    if ((requests > 0 || bytes > 0) && waiting_.load() > 0) wake();
}

void ControlReplyShares::Share::wake() {
    // Taken and let go, so that a waiter that found no room is already waiting when told.
    { std::lock_guard lock(mutex_); }
    room_.notify_all();
}

void ControlReplyShares::Share::waitForRoom(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    waiting_.fetch_add(1);
    room_.wait(lock, [&] { return stop.load() || hasRoom(); });
    waiting_.fetch_sub(1);
}

std::shared_ptr<ControlReplyShares::Share> ControlReplyShares::of(uint32_t uid) {
    std::lock_guard lock(mutex_);
    std::weak_ptr<Share>& entry = shares_[uid];
    if (auto share = entry.lock()) return share;
    // Users whose connections all ended leave nothing behind.
    absl::erase_if(shares_, [](const auto& item) { return item.second.expired(); });
    auto share = std::make_shared<Share>(limits_);
    shares_[uid] = share;
    return share;
}

}  // namespace tovrin
