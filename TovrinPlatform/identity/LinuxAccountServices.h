#pragma once

#include <string>

#include "TovrinPlatform/identity/AccountServices.h"
#include "TovrinPlatform/system/BundleSettings.h"

namespace tovrin {

// Accounts from the system's user and group databases (NSS: /etc/passwd and /etc/group, or a
// directory service). The administrators' group is named, never numbered: group numbers differ
// from machine to machine, and a fixed one could belong to anyone.
class LinuxAccountServices final : public AccountServices {
  public:
    static constexpr const char* defaultAdministratorsGroup = "sudo";
    // The bundle key that names the administrators' group.
    static constexpr const char* administratorsGroupKey = "TovrinAdministratorsGroup";

    explicit LinuxAccountServices(std::string administratorsGroup = defaultAdministratorsGroup)
        : administratorsGroup_(std::move(administratorsGroup)) {}
    // The group the bundle settings name, or the default.
    explicit LinuxAccountServices(const BundleSettings& settings)
        : LinuxAccountServices(settings.string(administratorsGroupKey).value_or(defaultAdministratorsGroup)) {}

    std::optional<bool> isAdministratorsGroupMember(uint32_t uid) const override;

    const std::string& administratorsGroup() const { return administratorsGroup_; }

  private:
    const std::string administratorsGroup_;
};

}  // namespace tovrin
