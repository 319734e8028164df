#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

// The control socket's places for connections. Some are kept for administrators, so that users
// who may change nothing, however many connections they hold, never lock out someone who may
// mend the filter's settings; and each user holds at most its share, fewer than the places open to
// everyone, so that a few users cannot take them all.
//
// Whether a user administers the filter is known for root at once, for anyone else only once
// the connection's session is open: a connection of another user that finds only kept places
// left takes one unconfirmed, and gives it back unless its session turns out an administrator's.
// A user has at most one such connection at a time. Used by the listener's loop thread alone.
class ControlConnectionPlaces {
  public:
    struct Limits {
        size_t connections = 64;
        size_t keptForAdministrators = 8;
        size_t perUser = 16;
    };

    enum class Place : uint8_t {
        other,  // counts against the places open to everyone
        administrator,
        unconfirmed,  // a kept place, until the session says whose it is
    };

    explicit ControlConnectionPlaces(Limits limits) : limits_(limits) {}

    // A place for a new connection of `uid`, or the reason it gets none.
    std::variant<Place, ControlWire::CloseReason> take(uint32_t uid);
    // Once the connection's session is open: an administrator's connection moves to the kept
    // places (leaving its place to others); false when an unconfirmed place's session is not an
    // administrator's, and the connection must close (its place is given back with give).
    bool settle(uint32_t uid, Place& place, bool administrator);
    void give(uint32_t uid, Place place);

    size_t taken() const { return others_ + administrators_; }

  private:
    const Limits limits_;
    size_t others_ = 0;
    size_t administrators_ = 0;  // unconfirmed places included
    absl::flat_hash_map<uint32_t, size_t> ofUser_;
    absl::flat_hash_set<uint32_t> unconfirmed_;
};

}  // namespace tovrin
