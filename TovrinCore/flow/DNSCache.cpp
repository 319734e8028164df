#include "TovrinCore/flow/DNSCache.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace tovrin {

DNSCache::DNSCache(int64_t capacity, TTLRange ttlRange)
    : published_(Table{}), capacity_(std::max(capacity, minimumCapacity)), ttlRange_(ttlRange) {}

void DNSCache::record(const DNSResponse& response, uint64_t now) {
    if (response.addresses.empty()) return;
    std::lock_guard lock(writerLock_);
    auto domain = std::make_shared<const std::string>(response.question);
    for (const auto& answer : response.addresses) {
        const uint64_t ttl =
            std::max(ttlRange_.lowerBound, std::min(uint64_t{answer.ttl}, ttlRange_.upperBound));
        const uint64_t expires = ttl > std::numeric_limits<uint64_t>::max() - now
                                     ? std::numeric_limits<uint64_t>::max()
                                     : now + ttl;
        entries_.insert_or_assign(Key{answer.address, KeyHash{}(answer.address)}, Entry{domain, expires});
    }
    if (static_cast<int64_t>(entries_.size()) > capacity_) evict(now, response);
    published_.store(entries_);
}

void DNSCache::evict(uint64_t now, const DNSResponse& recorded) {
    absl::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
    const size_t keep = static_cast<size_t>(capacity_ * 9 / 10);
    if (entries_.size() <= keep) return;

    // The entries that would expire first go, down to the threshold expiry.
    std::vector<uint64_t> expiries;
    expiries.reserve(entries_.size());
    for (const auto& [address, entry] : entries_) expiries.push_back(entry.expires);
    const size_t cut = expiries.size() - keep;
    std::nth_element(expiries.begin(), expiries.begin() + static_cast<ptrdiff_t>(cut), expiries.end());
    const uint64_t threshold = expiries[cut];
    absl::erase_if(entries_, [threshold](const auto& item) { return item.second.expires < threshold; });
    if (static_cast<int64_t>(entries_.size()) <= capacity_) return;

    // Entries tied at the threshold all stayed. Answers clamped to the same short TTL tie within a
    // second, so a burst of them would grow the table without bound: drop tied entries too, those
    // of the answer just recorded last, as its client is about to connect.
    auto isRecorded = [&recorded](const Key& key) {
        return std::any_of(recorded.addresses.begin(), recorded.addresses.end(),
                           [&key](const auto& answer) { return answer.address == key.address; });
    };
    for (bool spareRecorded : {true, false}) {
        for (auto it = entries_.begin(); it != entries_.end() && entries_.size() > keep;) {
            if (it->second.expires == threshold && !(spareRecorded && isRecorded(it->first))) {
                entries_.erase(it++);
            } else {
                ++it;
            }
        }
    }
}

std::optional<std::string> DNSCache::domain(const IPAddress& address, uint64_t now) const {
    const auto table = published_.load();
    const auto found = table->find(address);
    if (found == table->end() || now >= found->second.expires) return std::nullopt;
    return *found->second.domain;
}

DNSCache::Table DNSCache::entries() const {
    std::lock_guard lock(writerLock_);
    return entries_;
}

}  // namespace tovrin
