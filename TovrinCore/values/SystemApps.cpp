/*
 * Builds the Apple-signed identities of the resolver and the protected daemons once, on first
 * call, and returns references to these statics, which last for the rest of the process.
 */
#include "TovrinCore/values/SystemApps.h"

namespace tovrin {

const AppIdentity& SystemApps::resolver() {
    static const AppIdentity app(AppIdentity::Signer::apple(), "com.apple.mDNSResponder");
    return app;
}

const AppIdentitySet& SystemApps::protectedApps() {
    // Function-local statics are built exactly once, even under concurrent first use.
    static const AppIdentitySet apps = [] {
        AppIdentitySet made;
        // The resolver's identifier is listed too, so the resolver is also a protected app.
        for (const char* identifier :
             {"com.apple.mDNSResponder", "com.apple.trustd", "com.apple.syspolicyd", "com.apple.configd",
              "com.apple.apsd", "com.apple.timed", "com.apple.mdmclient", "com.apple.captiveagent",
              "com.apple.CaptiveNetworkAssistant"}) {
            made.insert(AppIdentity(AppIdentity::Signer::apple(), identifier));
        }
        return made;
    }();
    return apps;
}

}  // namespace tovrin
