#pragma once

#include <string>

namespace tovrin {

// A failure a host reports to the filter, for example settings it could not apply.
struct ProviderError {
    std::string description;
    friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace tovrin
