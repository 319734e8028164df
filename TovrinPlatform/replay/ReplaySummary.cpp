/*
 * Tallies what the filter reports during a replay, under one mutex because the filter calls from
 * any thread: decisions by verdict and reason, names learnt per reader, and hits per blocklist.
 * The accessors return copies in ordered maps, so a caller can read them while reports go on.
 * write prints the replay's counts, then these tallies, as text.
 */
#include "TovrinPlatform/replay/ReplaySummary.h"

#include <iterator>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

namespace {

// Looks the key up as given and builds the map's own key type only when it is missing, so a
// string_view lookup allocates a string only for a new entry. The new value is value-initialised,
// so counters start at zero.
template <class Map, class Key>
auto& slot(Map& map, const Key& key) {
    auto found = map.find(key);
    if (found == map.end())
        found = map.emplace(typename Map::key_type(key), typename Map::mapped_type{}).first;
    return found->second;
}

}  // namespace

void ReplaySummary::flowDecided(std::string_view verdict, std::string_view reason) {
    std::lock_guard lock(mutex_);
    ++decisions_[{std::string(verdict), std::string(reason)}];
}

void ReplaySummary::nameLearnt(std::string_view reader, std::string_view name) {
    // The name is hashed before the lock is taken; repeats are recognised by this hash, so a
    // reader's count is of distinct hashes.
    const uint64_t hash = KeyedHash()(name);
    std::lock_guard lock(mutex_);
    ReaderNames& names = slot(names_, reader);
    if (!names.seen.insert(hash).second) return;
    ++names.learnt.count;
    // Only the first names in text order are listed: a later one replaces the last of them.
    std::set<std::string, std::less<>>& shown = names.learnt.shown;
    // shown keeps the namesShown_ smallest names. With a limit of 3 and {a, c, d}, learning b
    // removes d and adds b, while learning e only counts it.
    if (shown.size() < namesShown_) {
        shown.emplace(name);
    } else if (!shown.empty() && name < *std::prev(shown.end())) {
        shown.erase(std::prev(shown.end()));
        shown.emplace(name);
    }
}

void ReplaySummary::listHit(std::string_view listID) {
    std::lock_guard lock(mutex_);
    ++slot(listHits_, listID);
}

std::map<std::pair<std::string, std::string>, uint64_t> ReplaySummary::decisions() const {
    std::lock_guard lock(mutex_);
    return {decisions_.begin(), decisions_.end()};
}

std::map<std::string, ReplaySummary::LearntNames, std::less<>> ReplaySummary::names() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, LearntNames, std::less<>> copy;
    for (const auto& [reader, names] : names_) copy.emplace(reader, names.learnt);
    return copy;
}

std::map<std::string, uint64_t> ReplaySummary::listHits() const {
    std::lock_guard lock(mutex_);
    return {listHits_.begin(), listHits_.end()};
}

void ReplaySummary::write(std::ostream& out) const {
    // skipNames is indexed in step with counts.skipped; each nonzero count is printed with its
    // name, and the entries are joined by commas.
    static constexpr const char* skipNames[] = {"not IP", "IP fragments", "neither TCP nor UDP", "truncated",
                                                "malformed"};
    out << "packets: " << counts.packets;
    std::string skipped;
    for (size_t i = 0; i < counts.skipped.size(); ++i) {
        if (counts.skipped[i] == 0) continue;
        skipped += (skipped.empty() ? "" : ", ") + std::to_string(counts.skipped[i]) + " " + skipNames[i];
    }
    if (!skipped.empty()) out << " (skipped: " << skipped << ")";
    if (counts.withoutStart > 0)
        out << "; " << counts.withoutStart << " of TCP connections opened before the capture";
    out << "\n";
    if (counts.readError) out << "the capture breaks off: " << *counts.readError << "\n";
    out << "flows: " << counts.tcpFlows + counts.udpFlows << " (TCP " << counts.tcpFlows << ", UDP "
        << counts.udpFlows << "): " << counts.passed << " passed, " << counts.dropped << " dropped";
    if (counts.neverResumed > 0) out << ", " << counts.neverResumed << " paused and never resumed";
    if (counts.unfiltered > 0) out << ", " << counts.unfiltered << " outside the filter's rules";
    out << "\n";
    if (counts.ignoredResumes > 0) out << "resumes of flows not paused: " << counts.ignoredResumes << "\n";

    // The counts above are read before the lock; only the tallies fed by the filter's threads are
    // printed under it.
    std::lock_guard lock(mutex_);
    if (!decisions_.empty()) {
        out << "decisions:\n";
        for (const auto& [key, count] : decisions_)
            out << "  " << key.first << " " << key.second << ": " << count << "\n";
    }
    if (!names_.empty()) {
        out << "names learnt:\n";
        for (const auto& [reader, names] : names_) {
            const LearntNames& learnt = names.learnt;
            out << "  " << reader << ": " << learnt.count << " (";
            const char* separator = "";
            for (const std::string& name : learnt.shown) {
                out << separator << name;
                separator = ", ";
            }
            // Names that were counted but not shown are summed into an "and N more" tail.
            if (learnt.count > learnt.shown.size()) out << ", and " << learnt.count - learnt.shown.size() << " more";
            out << ")\n";
        }
    }
    if (!listHits_.empty()) {
        out << "lists hit:\n";
        for (const auto& [list, count] : listHits_) out << "  " << list << ": " << count << "\n";
    }
}

}  // namespace tovrin
