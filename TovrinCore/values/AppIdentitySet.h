#pragma once

#include <absl/container/flat_hash_set.h>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// A set of apps, such as the protected system apps or the product's own.
using AppIdentitySet = absl::flat_hash_set<AppIdentity, KeyedHash>;

}  // namespace tovrin
