/*
 * Reads the effective user id from an audit token, keeping only ids in the person-account range
 * and giving 0 otherwise.
 */
#include "TovrinFilter/OwnerUID.h"

#include "TovrinPlatform/identity/AuditToken.h"

namespace tovrin {

uint32_t ownerUID(std::optional<std::span<const uint8_t>> auditToken) {
    if (!auditToken) return 0;
    const auto user = AuditToken::word(*auditToken, AuditToken::effectiveUserWord);
    if (!user || *user < 501 || *user > 0xFFFFFEFFu) return 0;
    return *user;
}

}  // namespace tovrin
