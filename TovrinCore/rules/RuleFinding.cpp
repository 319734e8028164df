/*
 * Decides which findings need attention: five of the ten finding kinds do, while superseded,
 * exception, limited, redundant and duplicate findings do not.
 */
#include "TovrinCore/rules/RuleFinding.h"

namespace tovrin {

bool RuleFinding::needsAttention() const {
    return std::holds_alternative<Contradiction>(kind) || std::holds_alternative<Invalid>(kind) ||
           std::holds_alternative<OverruledByOrganization>(kind) ||
           std::holds_alternative<ProtectedApp>(kind) || std::holds_alternative<NotApplied>(kind);
}

}  // namespace tovrin
