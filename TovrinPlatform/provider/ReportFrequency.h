#pragma once

#include <cstdint>

namespace tovrin {

// How often a host sends statistics reports of a flow whose verdict asked for reports. The filter
// asks for the low rate only.
enum class ReportFrequency : uint8_t { none, low };

}  // namespace tovrin
