#include "TovrinPlatform/control/ControlConnectionPlaces.h"

namespace tovrin {

namespace {

// Root administers the filter without a lookup.
constexpr uint32_t root = 0;

}  // namespace

std::variant<ControlConnectionPlaces::Place, ControlWire::CloseReason> ControlConnectionPlaces::take(
    uint32_t uid) {
    const auto ofUser = ofUser_.find(uid);
    if (ofUser != ofUser_.end() && ofUser->second >= limits_.perUser)
        return ControlWire::CloseReason::userConnections;
    if (taken() >= limits_.connections) return ControlWire::CloseReason::connections;
    Place place = Place::other;
    if (others_ + limits_.keptForAdministrators < limits_.connections) {
        ++others_;
    } else if (uid == root) {
        place = Place::administrator;
        ++administrators_;
    } else if (unconfirmed_.insert(uid).second) {
        place = Place::unconfirmed;
        ++administrators_;
    } else {
        return ControlWire::CloseReason::connections;
    }
    ++ofUser_[uid];
    return place;
}

bool ControlConnectionPlaces::settle(uint32_t uid, Place& place, bool administrator) {
    if (place == Place::unconfirmed) {
        if (!administrator) return false;
        unconfirmed_.erase(uid);
        place = Place::administrator;
    } else if (place == Place::other && administrator) {
        --others_;
        ++administrators_;
        place = Place::administrator;
    }
    return true;
}

void ControlConnectionPlaces::give(uint32_t uid, Place place) {
    if (place == Place::other) {
        --others_;
    } else {
        --administrators_;
        if (place == Place::unconfirmed) unconfirmed_.erase(uid);
    }
    const auto ofUser = ofUser_.find(uid);
    if (ofUser != ofUser_.end() && --ofUser->second == 0) ofUser_.erase(ofUser);
}

}  // namespace tovrin
