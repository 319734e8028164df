#pragma once

#include <cstdint>
#include <optional>

namespace tovrin {

// The machine's accounts, as far as the filter needs them: whether a user belongs to the
// administrators' group.
class AccountServices {
  public:
    virtual ~AccountServices() = default;

    // Whether the user is a member of the administrators' group (as primary or supplementary
    // group); none when the user or the group cannot be looked up.
    virtual std::optional<bool> isAdministratorsGroupMember(uint32_t uid) const = 0;
};

}  // namespace tovrin
