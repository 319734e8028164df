#pragma once

#include <cstdint>

#include "TovrinPlatform/identity/AccountServices.h"
#include "TovrinPlatform/log/Logger.h"

namespace tovrin {

// Whether a user may change the filter's settings: root always (without a lookup), any other user
// when the accounts find it in the administrators' group. A lookup that fails refuses, and says so
// at error level to `log` (the lifecycle logger) with the user id.
bool isAdministrator(uint32_t uid, const AccountServices& accounts, const Logger& log);

}  // namespace tovrin
