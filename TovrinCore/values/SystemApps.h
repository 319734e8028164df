#pragma once

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/AppIdentitySet.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// System daemons the machine cannot work without: name resolution, certificate trust, code-signing
// policy, network configuration, push notifications, time, device management and captive-network
// login. Their flows are always allowed, whatever the rules say, so that no rule can cut the
// machine off from the services that filtering itself depends on.
struct SystemApps {
    // The system's DNS resolver daemon, whose own lookups the filter reads answers from.
    static const AppIdentity& resolver();

    // The protected daemons, all Apple-signed; built once, shared read-only. (Named with a suffix
    // because the plain word is reserved in C++.)
    static const AppIdentitySet& protectedApps();
};

}  // namespace tovrin
