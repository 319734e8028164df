#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "TovrinPlatform/control/ControlWire.h"

namespace tovrin {

// The control socket's places for connections. Some are kept for administrators, so that users
// who may change nothing, however many connections they open, never lock out someone who may mend
// the filter's settings; and each user holds at most its share, fewer than the places open to
// everyone, so that a few users cannot take them all.
//
// A connection takes its place when it is accepted, before its program is checked, when only its
// user is known. So a kept place goes only to a user already known to administer the filter: root,
// or a user an earlier connection's session showed to be one (until a later session shows
// otherwise). Anyone else's connection waits for its check in a place of the checks' own, bounded
// in all and for each user, and takes a place of the checked connections only once it passed,
// a kept one only when its session is an administrator's. So connections that never pass their
// check (a program that is not the client, a process in a namespace of its own), from however many
// users, take neither a checked connection's place nor an administrator's.
//
// A known administrator other than root holds at most one kept place while its session is not yet
// open: a user who left the administrators' group since keeps no more than that from root until
// its next session shows it. Used by the listener's loop thread alone.
class ControlConnectionPlaces {
  public:
    struct Limits {
        // Checked connections and known administrators' connections under check.
        size_t connections = 64;
        size_t keptForAdministrators = 8;
        // Every connection of a user, checked or not.
        size_t perUser = 16;
        // Other connections under check.
        size_t checks = 64;
        size_t checksPerUser = 4;
    };

    enum class Place : uint8_t {
        other,          // counts against the places open to everyone
        administrator,  // an administrator's, in a kept place or one open to everyone
        unconfirmed,    // a known administrator's kept place, until its session says whose it is
        check,          // a place of the checks' own
    };

    explicit ControlConnectionPlaces(Limits limits) : limits_(limits) {}

    // A place for a new connection of `uid`, or the reason it gets none.
    std::variant<Place, ControlWire::CloseReason> take(uint32_t uid);
    // Once the connection's session is open: the connection moves to the place its session shows
    // (an administrator's to the kept places, leaving its place to others), and the user is known
    // as an administrator, or no longer, from then on. False when no place fits it, and the
    // connection must close (its place is given back with give).
    bool settle(uint32_t uid, Place& place, bool administrator);
    void give(uint32_t uid, Place place);

  private:
    size_t taken() const { return others_ + administrators_; }
    // An administrator's place turns into one open to everyone; false when none of those is free.
    bool leaveKeptPlace();
    bool hasOtherPlace() const {
        return others_ + limits_.keptForAdministrators < limits_.connections && taken() < limits_.connections;
    }

    const Limits limits_;
    size_t others_ = 0;
    size_t administrators_ = 0;  // unconfirmed places included
    size_t checks_ = 0;
    absl::flat_hash_map<uint32_t, size_t> ofUser_;
    absl::flat_hash_map<uint32_t, size_t> checksOfUser_;
    absl::flat_hash_set<uint32_t> unconfirmed_;
    // Users other than root whose latest session was an administrator's: only members of the
    // administrators' group get here, so the set stays as small as that group.
    absl::flat_hash_set<uint32_t> knownAdministrators_;
};

}  // namespace tovrin
