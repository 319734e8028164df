/*
 * Keeps blocklist hits in a deque in note order: note() compares a hit with every held entry, then
 * appends it with the next number or drops it, and trims the front; after() filters that deque by
 * number and owner visibility.
 */
#include "TovrinCore/traffic/ListBlockLog.h"

#include "TovrinCore/traffic/TrafficOwner.h"
#include "TovrinCore/values/RegistrableDomain.h"

namespace tovrin {

void ListBlockLog::note(uint32_t owner, const std::optional<AppIdentity>& app, std::string_view host,
                        std::string_view list, Date at) {
    // Hits are compared by registrable domain, so two hosts of one site collapse into one entry.
    std::string site = RegistrableDomain::of(host);
    for (const Entry& entry : entries_) {
        // A held date after the hit's counts as recent too: the difference is then negative.
        if (entry.owner == owner && entry.block.app == app && entry.block.list == list && entry.site == site &&
            at - entry.block.date < collapseSeconds)
            return;
    }
    entries_.push_back(Entry{owner, std::move(site),
                             ListBlock{nextSequence_, app, std::string(host), std::string(list), at}});
    ++nextSequence_;
    while (entries_.size() > capacity) entries_.pop_front();
}

std::vector<ListBlock> ListBlockLog::after(int64_t sequence, std::optional<uint32_t> viewer) const {
    std::vector<ListBlock> blocks;
    for (const Entry& entry : entries_) {
        // A client whose last number was already trimmed away gets only the hits still held.
        if (entry.block.sequence > sequence && TrafficOwner::isVisible(entry.owner, viewer))
            blocks.push_back(entry.block);
    }
    return blocks;
}

}  // namespace tovrin
