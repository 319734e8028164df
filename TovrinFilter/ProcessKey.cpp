#include "TovrinFilter/ProcessKey.h"

#include "TovrinPlatform/AuditToken.h"

namespace tovrin {

std::optional<ProcessKey> ProcessKey::fromAuditToken(std::span<const uint8_t> auditToken) {
    if (auditToken.size() != AuditToken::size) return std::nullopt;
    const auto token = auditToken.first<AuditToken::size>();
    return ProcessKey{AuditToken::word(token, AuditToken::processWord),
                      AuditToken::word(token, AuditToken::processVersionWord)};
}

}  // namespace tovrin
