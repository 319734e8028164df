/*
 * Builds a process key from the process id and id-version words of an audit token.
 */
#include "TovrinFilter/ProcessKey.h"

#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

std::optional<ProcessKey> ProcessKey::fromAuditToken(std::span<const uint8_t> auditToken) {
    const auto pid = AuditToken::word(auditToken, AuditToken::processWord);
    const auto pidVersion = AuditToken::word(auditToken, AuditToken::processVersionWord);
    // If either word cannot be read from the token, there is no key.
    if (!pid || !pidVersion) return std::nullopt;
    return ProcessKey{*pid, *pidVersion};
}

}  // namespace tovrin
