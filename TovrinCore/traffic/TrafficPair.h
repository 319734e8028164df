#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// One app's traffic to one host, whatever its owners and hours: what a merged record, a change of
// the feed and an entry of a client's cache stand for. A pair without an app and one with an app
// are two pairs, even for one host.
struct TrafficPair {
    std::optional<AppIdentity> app;
    std::string host;

    // How the database names an app: its storage key, the empty text for none.
    static std::string appKey(const std::optional<AppIdentity>& app) {
        return app ? app->storageKey() : std::string();
    }

    friend bool operator==(const TrafficPair&, const TrafficPair&) = default;
    friend void hashAppend(SipHasher& hasher, const TrafficPair& pair) {
        hasher.add(static_cast<uint8_t>(pair.app ? 1 : 0));
        if (pair.app) hashAppend(hasher, *pair.app);
        hashAppend(hasher, pair.host);
    }
};

}  // namespace tovrin
