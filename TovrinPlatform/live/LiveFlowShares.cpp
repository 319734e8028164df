/*
 * Counts flows per user and per app under one mutex. take raises both counts only when both are
 * under their limits, giveBack lowers both, and a count that reaches zero leaves its map.
 */
#include "TovrinPlatform/live/LiveFlowShares.h"

#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

namespace {

// A key that is absent is left alone, so a giveBack with nothing taken changes nothing.
template <class Key>
void lower(absl::flat_hash_map<Key, size_t>& counts, const Key& key) {
    const auto found = counts.find(key);
    if (found == counts.end()) return;
    if (--found->second == 0) counts.erase(found);
}

}  // namespace

LiveFlowShares::Owner LiveFlowShares::ownerOf(const std::optional<SocketOwner>& socketOwner) {
    if (!socketOwner) return {};
    const auto& token = socketOwner->process;
    // With no audit token the process stays unknown.
    return {socketOwner->user, token ? AuditToken::word(*token, AuditToken::processWord) : std::nullopt};
}

LiveFlowShares::App LiveFlowShares::appOf(const Owner& owner) {
    // With the process known, the user is left out of the key, so one process counts once whatever
    // user it runs as.
    if (owner.process) return {std::nullopt, owner.process};
    return {owner.user, std::nullopt};
}

bool LiveFlowShares::take(const Owner& owner) {
    std::lock_guard lock(mutex_);
    const App key = appOf(owner);
    size_t& user = byUser_[owner.user];
    size_t& app = byApp_[key];
    if (user >= perUser_ || app >= perApp_) {
        // The lookups above insert zero counts for new keys. A refusal removes them again so that
        // it leaves nothing behind.
        if (user == 0) byUser_.erase(owner.user);
        if (app == 0) byApp_.erase(key);
        return false;
    }
    ++user;
    ++app;
    return true;
}

void LiveFlowShares::giveBack(const Owner& owner) {
    std::lock_guard lock(mutex_);
    lower(byUser_, owner.user);
    lower(byApp_, appOf(owner));
}

}  // namespace tovrin
