#include "TovrinPlatform/control/CodeSigningPeerChecker.h"

#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

bool CodeSigningPeerChecker::admits(const ControlPeer& peer) {
    if (peer.pid <= 0) return false;
    const auto token = processes_.auditToken(static_cast<uint32_t>(peer.pid));
    if (!token) return false;
    // A process that changed its user since it connected is not the peer the kernel vouched for.
    if (AuditToken::word(*token, AuditToken::effectiveUserWord) != peer.uid) return false;
    const auto running = signing_.guestCode(*token);
    if (!running) return false;
    return signing_.checkValidity(*running, CodeSigning::Flags::none, requirement_) ==
           CodeSigning::Status::ok;
}

}  // namespace tovrin
