#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tovrin {

// The kernel's connection-tracking entries of TCP connections whose addresses no NAT translated,
// in the current network namespace. The redirect only sends a connection to the listener while
// conntrack calls it new; a SYN that meets such an entry (one left by a connection made while no
// table existed, or inserted by a privileged tool) is not new and would go straight to its server.
// The table resets such a SYN; clearing the entries when it is installed lets the app's next try
// be redirected. Entries a NAT made (the redirect's own, a masquerade's) are left alone. Removing
// the entry of a connection that is still open does not end it: its next packet is tracked again,
// and the redirect only takes a connection's first SYN.
class StaleConnectionEntries {
  public:
    struct Cleared {
        size_t removed = 0;
        // Why not every such entry could be removed, when some could not.
        std::optional<std::string> failure;
    };

    // Removes the entries of both families through ctnetlink (libnetfilter_conntrack).
    static Cleared clear();
};

}  // namespace tovrin
