// The places of the control socket's connections, on small limits: who may take a kept place when
// a connection is accepted (only a user already known to administer the filter), where the others
// wait for their check, and what a session's answer changes.
#include <variant>

#include <gtest/gtest.h>

#include "TovrinPlatform/control/ControlConnectionPlaces.h"

namespace tovrin {
namespace {

using Place = ControlConnectionPlaces::Place;
using Reason = ControlWire::CloseReason;

constexpr uint32_t root = 0;
constexpr uint32_t administrator = 1000;
constexpr uint32_t user = 1001;
constexpr uint32_t other = 1002;

// Four places, two kept; three a user; two for checks in all, one a user.
ControlConnectionPlaces small() { return ControlConnectionPlaces({4, 2, 3, 2, 1}); }

std::variant<Place, Reason> place(Place place) { return place; }
std::variant<Place, Reason> refused(Reason reason) { return reason; }

// Takes a place for `uid` and settles it at once, as a connection that passed its check.
std::variant<Place, Reason> admitted(ControlConnectionPlaces& places, uint32_t uid, bool isAdministrator) {
    auto taken = places.take(uid);
    if (auto* got = std::get_if<Place>(&taken)) {
        if (!places.settle(uid, *got, isAdministrator)) {
            places.give(uid, *got);
            return Reason::connections;
        }
    }
    return taken;
}

// Users not known to administer the filter wait for their checks in places of their own, however
// many of them come, and take only places open to everyone once checked; a kept place goes to an
// administrator's session, and from then on its user takes one as soon as it connects.
TEST(ControlConnectionPlacesTests, OnlyAUserKnownToAdministerTakesAKeptPlaceBeforeItsCheck) {
    auto places = small();
    EXPECT_EQ(places.take(user), place(Place::check));
    EXPECT_EQ(places.take(user), refused(Reason::userConnections));  // its one place for checks
    EXPECT_EQ(places.take(other), place(Place::check));
    EXPECT_EQ(places.take(other + 1), refused(Reason::connections));  // the checks' places are all taken
    places.give(user, Place::check);
    places.give(other, Place::check);

    // Two ordinary users hold the two places open to everyone.
    EXPECT_EQ(admitted(places, user, false), place(Place::other));
    EXPECT_EQ(admitted(places, other, false), place(Place::other));
    EXPECT_EQ(admitted(places, other + 1, false), refused(Reason::connections));
    // An administrator not yet known waits for its check like anyone, then takes a kept place;
    // known since, its next connection takes the last kept place before its check.
    EXPECT_EQ(admitted(places, administrator, true), place(Place::administrator));
    EXPECT_EQ(places.take(administrator), place(Place::unconfirmed));
    // Root takes a place at once, while one is left.
    EXPECT_EQ(places.take(root), refused(Reason::connections));
    places.give(administrator, Place::unconfirmed);
    EXPECT_EQ(places.take(root), place(Place::administrator));
}

// A known administrator whose session says it is one no longer holds at most one kept place until
// then, keeps its connection only where a place open to everyone is free, and is forgotten: its
// next connections wait for their checks as anyone's.
TEST(ControlConnectionPlacesTests, AnAdministratorShownToBeNoneAnyMoreIsForgotten) {
    ControlConnectionPlaces places({5, 3, 3, 2, 1});
    EXPECT_EQ(admitted(places, administrator, true), place(Place::administrator));
    EXPECT_EQ(admitted(places, user, false), place(Place::other));
    EXPECT_EQ(admitted(places, other, false), place(Place::other));

    auto unconfirmed = places.take(administrator);
    ASSERT_EQ(unconfirmed, place(Place::unconfirmed));
    EXPECT_EQ(places.take(administrator), place(Place::check));  // one kept place at a time
    Place& kept = std::get<Place>(unconfirmed);
    EXPECT_FALSE(places.settle(administrator, kept, false));  // no place open to everyone is free
    places.give(administrator, kept);
    EXPECT_EQ(places.take(administrator), refused(Reason::userConnections));  // its place for checks is taken

    // With a place open to everyone free, such a connection moves there.
    places.give(user, Place::other);
    auto check = Place::check;
    EXPECT_TRUE(places.settle(administrator, check, false));
    EXPECT_EQ(check, Place::other);
}

}  // namespace
}  // namespace tovrin
