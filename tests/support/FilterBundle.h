#pragma once

#include <nlohmann/json.hpp>

#include "TovrinPlatform/system/BundleSettings.h"

namespace tovrin::test {

// The settings of the filter's own bundle for a runtime made by a test: the filter, its team and
// its companion app.
inline BundleSettings filterBundle() {
    return BundleSettings(nlohmann::json{{"CFBundleIdentifier", "org.tovrin.filter"},
                                         {"TovrinTeamID", "TEAM000001"},
                                         {"TovrinAppBundleID", "org.tovrin.app"}});
}

}  // namespace tovrin::test
