#pragma once

#include <absl/container/flat_hash_map.h>

#include "TovrinPlatform/identity/AccountServices.h"

namespace tovrin {

// Group memberships from a table: a user missing from it cannot be looked up.
class FakeAccountServices final : public AccountServices {
  public:
    absl::flat_hash_map<uint32_t, bool> administratorsGroupMembers;
    bool failing = false;
    mutable int lookups = 0;

    std::optional<bool> isAdministratorsGroupMember(uint32_t uid) const override {
        ++lookups;
        auto found = administratorsGroupMembers.find(uid);
        if (failing || found == administratorsGroupMembers.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace tovrin
