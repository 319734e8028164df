#pragma once

#include <optional>

#include "TovrinCore/organization/PropertyListValue.h"

namespace tovrin {

// The filter's configuration as the system holds it: the vendor configuration an administrator's
// configuration profile installed, or none.
struct FilterConfiguration {
    std::optional<PropertyListValue::Dictionary> vendorConfiguration;
};

}  // namespace tovrin
