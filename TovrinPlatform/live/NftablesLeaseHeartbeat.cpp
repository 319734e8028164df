/*
 * Renews an nftables table's UDP lease on a thread started by the constructor, which sleeps on a
 * condition variable between renewals; the destructor sets the stop flag under the mutex, wakes
 * the thread and joins it, so no renewal runs after destruction.
 */
#include "TovrinPlatform/live/NftablesLeaseHeartbeat.h"

namespace tovrin {

NftablesLeaseHeartbeat::NftablesLeaseHeartbeat(NftablesRedirect& table, double leaseSeconds,
                                               std::chrono::milliseconds interval, const Logger& logger)
    : table_(table), leaseSeconds_(leaseSeconds), interval_(interval), logger_(logger) {
    thread_ = std::thread([this] { run(); });
}

NftablesLeaseHeartbeat::~NftablesLeaseHeartbeat() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the waiting predicate cannot miss it between its check and its
        // sleep.
        stopping_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

void NftablesLeaseHeartbeat::run() {
    // A failure is said when it starts and when it ends, not every interval.
    bool failing = false;
    std::unique_lock lock(mutex_);
    // The first renewal comes one interval after start; the predicate returning true ends the loop
    // at once.
    while (!stopped_.wait_for(lock, interval_, [this] { return stopping_; })) {
        // Unlocked while nft runs, so the destructor's lock is not held up by a slow command.
        lock.unlock();
        const std::optional<std::string> failure = table_.renewLease(leaseSeconds_);
        if (failure && !failing) {
            logger_.error(
                "nftables table %{public}s: UDP lease not renewed, so new UDP flows are dropped once it "
                "lapses: %{public}s",
                table_.table(), *failure);
        } else if (!failure && failing) {
            logger_.log("nftables table %{public}s: UDP lease renewed again", table_.table());
        }
        failing = failure.has_value();
        lock.lock();
    }
}

}  // namespace tovrin
