/*
 * Counts control connections by the place each one holds. Administrator places go to root and
 * confirmed administrators, other places are open to any user, unconfirmed places hold a known
 * administrator awaiting its check, and check places hold users still waiting on theirs. take
 * gives a place or a close reason, settle moves the place once the check answers, and give returns
 * it. ofUser_ rises in take and falls in give, so give must get the place as last settled.
 */
#include "TovrinPlatform/control/ControlConnectionPlaces.h"

#include <optional>

namespace tovrin {

namespace {

// Root administers the filter without a lookup.
constexpr uint32_t root = 0;

// Takes one from a user's count, forgetting the user at none.
void lower(absl::flat_hash_map<uint32_t, size_t>& counts, uint32_t uid) {
    const auto found = counts.find(uid);
    // The entry is erased at zero, so the map holds only users with places.
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

std::variant<ControlConnectionPlaces::Place, ControlWire::CloseReason> ControlConnectionPlaces::take(
    uint32_t uid) {
    const auto ofUser = ofUser_.find(uid);
    // The per-user limit counts every place the user holds, checks included.
    if (ofUser != ofUser_.end() && ofUser->second >= limits_.perUser)
        return ControlWire::CloseReason::userConnections;
    std::optional<Place> place;
    // Root never waits for a check; it is refused only when the connection places are all taken.
    if (uid == root) {
        if (taken() < limits_.connections) place = Place::administrator;
    } else if (knownAdministrators_.contains(uid)) {
        // A known administrator takes a place open to all when one is free. Otherwise it takes an
        // unconfirmed place, at most one per user at a time. A second one falls through to a check
        // place.
        if (hasOtherPlace()) {
            place = Place::other;
        } else if (taken() < limits_.connections && unconfirmed_.insert(uid).second) {
            place = Place::unconfirmed;
        }
    }
    if (place == Place::other) {
        ++others_;
    } else if (place) {
        ++administrators_;
    } else if (uid == root) {
        return ControlWire::CloseReason::connections;
    } else {
        // Anyone else waits for its check in a place of the checks' own.
        const auto checks = checksOfUser_.find(uid);
        if (checks != checksOfUser_.end() && checks->second >= limits_.checksPerUser)
            return ControlWire::CloseReason::userConnections;
        if (checks_ >= limits_.checks) return ControlWire::CloseReason::connections;
        ++checks_;
        ++checksOfUser_[uid];
        place = Place::check;
    }
    // Every place taken, of any kind, counts toward the user's total.
    ++ofUser_[uid];
    return *place;
}

bool ControlConnectionPlaces::settle(uint32_t uid, Place& place, bool administrator) {
    if (uid != root) {
        if (administrator) {
            // Each answer updates knownAdministrators_, so the user's next take follows it.
            knownAdministrators_.insert(uid);
        } else {
            knownAdministrators_.erase(uid);
        }
    }
    switch (place) {
        case Place::check:
            // A check turns into an administrator place only while a connection place is free, and
            // into an other place only while one of those is free. Otherwise it returns false and
            // stays a check.
            if (administrator ? taken() >= limits_.connections : !hasOtherPlace()) return false;
            --checks_;
            lower(checksOfUser_, uid);
            ++(administrator ? administrators_ : others_);
            place = administrator ? Place::administrator : Place::other;
            return true;
        case Place::unconfirmed:
            // Once confirmed the user may take another; a user who is no administrator keeps its
            // connection only where a place open to everyone is free.
            if (!administrator && !leaveKeptPlace()) return false;
            unconfirmed_.erase(uid);
            place = administrator ? Place::administrator : Place::other;
            return true;
        case Place::other:
            if (administrator) {
                --others_;
                ++administrators_;
                place = Place::administrator;
            }
            return true;
        case Place::administrator:
            if (!administrator) {
                // Losing administrator standing also needs a free place open to everyone.
                if (!leaveKeptPlace()) return false;
                place = Place::other;
            }
            return true;
    }
    return false;
}

bool ControlConnectionPlaces::leaveKeptPlace() {
    // Connections 10, kept 2 and others 8 refuse, since 8 + 2 >= 10, keeping the last two places
    // for administrators.
    if (others_ + limits_.keptForAdministrators >= limits_.connections) return false;
    --administrators_;
    ++others_;
    return true;
}

void ControlConnectionPlaces::give(uint32_t uid, Place place) {
    switch (place) {
        case Place::other: --others_; break;
        case Place::unconfirmed:
            unconfirmed_.erase(uid);
            // An unconfirmed place has been counted among administrators_ since take.
            --administrators_;
            break;
        case Place::administrator: --administrators_; break;
        case Place::check:
            --checks_;
            lower(checksOfUser_, uid);
            break;
    }
    lower(ofUser_, uid);
}

}  // namespace tovrin
