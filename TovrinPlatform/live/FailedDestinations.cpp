/*
 * Keeps, under one mutex, a map from user, address and port to a failure and the time it is kept
 * until, plus a count of entries per user. remember and forget edit that map, and each edit is
 * appended to a change list as a before/after pair; takeChanges hands that list out and empties
 * it. Every removal goes through erase, which lowers the user's count, refreshes the lock-free
 * size and records the removal only if the entry has not expired. Expired entries are swept only
 * when a new entry meets a limit, so until then they linger.
 */
#include "TovrinPlatform/live/FailedDestinations.h"

#include <algorithm>
#include <utility>

namespace tovrin {

namespace {

// How much longer an entry is kept here than in the kernel, whose time for it starts only once the
// change reached it (after the loop's pass that made it).
constexpr double kernelLag = 2;

}  // namespace

// perUser is raised to at least 1, so a user at its share always has an entry of its own to evict.
// A capacity of 0 makes remember always return false.
FailedDestinations::FailedDestinations(size_t capacity, size_t perUser, double seconds)
    : capacity_(capacity), perUser_(std::max<size_t>(1, perUser)), seconds_(seconds) {}

bool FailedDestinations::remember(uint32_t user, const NetworkEndpoint& destination, ConnectFailure failure,
                                  double now) {
    const std::optional<IPAddress> address = destination.address();
    if (!address) return false;
    const Key key{user, *address, destination.port};
    // Example: with seconds 30 at now 100, keptUntil is 132, two seconds past the kernel's own
    // expiry.
    const Entry made{failure, now + seconds_ + kernelLag};
    std::lock_guard lock(mutex_);
    // An entry that already exists is renewed in place, with no limit check and no count change.
    // The change records the old failure as before, even if it equals the new one.
    if (const auto found = entries_.find(key); found != entries_.end()) {
        const ConnectFailure before = found->second.failure;
        found->second = made;
        record(key, before, failure);
        return true;
    }
    if (heldBy(user) >= perUser_ || entries_.size() >= capacity_) dropExpired(now);
    // The sweep may have freed the user's share; if not, the user's entry with the earliest
    // keptUntil is evicted. Every entry's keptUntil is its time plus the same span, so that entry
    // is the one remembered or renewed longest ago.
    if (heldBy(user) >= perUser_) {
        auto oldest = entries_.end();
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->first.user == user &&
                (oldest == entries_.end() || entry->second.keptUntil < oldest->second.keptUntil))
                oldest = entry;
        }
        if (oldest != entries_.end()) {
            // Copied out before the erase, which invalidates the iterator.
            const auto [oldKey, oldEntry] = *oldest;
            entries_.erase(oldest);
            erase(oldKey, oldEntry, now);
        }
    }
    if (entries_.size() >= capacity_) return false;
    entries_.emplace(key, made);
    ++byUser_[user];
    size_ = entries_.size();
    record(key, std::nullopt, failure);
    return true;
}

void FailedDestinations::forget(uint32_t user, const NetworkEndpoint& destination, double now) {
    // The atomic size is read without the lock so that, while nothing is held, a successful
    // connect takes no lock.
    if (size_.load() == 0) return;
    const std::optional<IPAddress> address = destination.address();
    if (!address) return;
    const Key key{user, *address, destination.port};
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return;
    const Entry entry = found->second;
    entries_.erase(found);
    erase(key, entry, now);
}

std::vector<FailedDestinationChange> FailedDestinations::takeChanges() {
    std::lock_guard lock(mutex_);
    changed_ = false;
    return std::exchange(changes_, {});
}

// The entry is out of entries_; its count goes, and the kernel's copy, unless it has expired there.
void FailedDestinations::erase(const Key& key, const Entry& entry, double now) {
    // A user's count leaves the map at zero, so heldBy then finds no entry and returns 0.
    if (const auto count = byUser_.find(key.user); count != byUser_.end() && --count->second == 0)
        byUser_.erase(count);
    size_ = entries_.size();
    // An entry whose keptUntil has passed is already gone from the kernel, since the kernel times
    // its own copy, so no removal is recorded for it.
    if (entry.keptUntil > now) record(key, entry.failure, std::nullopt);
}

void FailedDestinations::record(const Key& key, std::optional<ConnectFailure> before,
                                std::optional<ConnectFailure> after) {
    changes_.push_back({key.user, NetworkEndpoint::of(key.address, key.port), before, after});
    changed_ = true;
}

void FailedDestinations::dropExpired(double now) {
    // Each iterator is advanced before its element is erased, so the loop goes on past the
    // removal.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (entry->second.keptUntil > now) {
            ++entry;
            continue;
        }
        const auto [key, expired] = *entry;
        entries_.erase(entry++);
        erase(key, expired, now);
    }
}

size_t FailedDestinations::heldBy(uint32_t user) const {
    const auto count = byUser_.find(user);
    return count == byUser_.end() ? 0 : count->second;
}

}  // namespace tovrin
