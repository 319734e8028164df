#include "TovrinCore/traffic/RecentBlocks.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

namespace tovrin {

std::string RecentBlocks::Entry::id() const {
    std::string id;
    id.reserve(appID_.size() + 1 + host_.size());
    return id.append(appID_).append("|").append(host_);
}

void RecentBlocks::note(std::span<const AppTraffic> traffic, Date now) {
    Counts counts;
    std::vector<Entry> fresh;
    for (const auto& app : traffic) {
        const std::string appID = app.id();
        for (const auto& host : app.hosts) {
            if (host.blockedFlows == 0 || host.hostIsAddress) continue;
            std::string id = appID + "|" + host.host;
            // Before the first note there is nothing to compare with: it only sets the counts.
            bool isNew = false;
            if (counts_) {
                const auto previous = counts_->find(id);
                isNew = previous == counts_->end() || previous->second < host.blockedFlows;
            }
            counts.insert_or_assign(std::move(id), host.blockedFlows);
            if (isNew) fresh.emplace_back(host.host, app.app, appID, host.lastBlockCause, now);
        }
    }
    // Hosts missing from this list are forgotten, so they count as new when they come back.
    counts_ = std::move(counts);

    absl::flat_hash_set<std::string, KeyedHash, std::equal_to<>> freshIDs;
    for (const auto& entry : fresh) freshIDs.insert(entry.id());
    for (auto& entry : entries_) {
        // An entry made after `now` counts as young.
        if (now - entry.at < lifetime && !freshIDs.contains(entry.id())) fresh.push_back(std::move(entry));
    }
    entries_ = std::move(fresh);
}

void RecentBlocks::forget(std::string_view id) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.id() == id; });
}

}  // namespace tovrin
