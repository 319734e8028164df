/*
 * Decides whether a user may change settings: uid 0 passes with no lookup, others by group
 * membership, and a failed lookup refuses.
 */
#include "TovrinFilter/Administrators.h"

namespace tovrin {

bool isAdministrator(uint32_t uid, const AccountServices& accounts, const Logger& log) {
    if (uid == 0) return true;
    const auto member = accounts.isAdministratorsGroupMember(uid);
    if (!member) {
        log.error("account of user %{public}u could not be looked up; changes are refused", uid);
        return false;
    }
    return *member;
}

}  // namespace tovrin
