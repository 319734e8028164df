#include "TovrinFilter/ProcessIdentityCache.h"

namespace tovrin {

std::optional<ProcessIdentityCache::Entry> ProcessIdentityCache::entry(const ProcessKey& key) const {
    const auto map = entries_.load();
    auto found = map->find(key);
    if (found == map->end()) return std::nullopt;
    return found->second;
}

void ProcessIdentityCache::store(const std::optional<AppIdentity>& identity, const ProcessKey& key) {
    const auto current = entries_.load();
    Map next;
    if (current->size() >= capacity_) {
        // Emptied, but with room for a full map again, so it does not grow from a small size.
        next.reserve(capacity_);
    } else {
        next = *current;
    }
    next.insert_or_assign(key, identity ? Entry(Identified{*identity}) : Entry(Unknown{}));
    entries_.store(std::move(next));
}

}  // namespace tovrin
