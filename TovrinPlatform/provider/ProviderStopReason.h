#pragma once

#include <cstdint>

namespace tovrin {

// Why a host stops the filter, in the system's numbering: none when its work simply ended (a
// capture replayed to its end), userInitiated when someone asked the process to stop (SIGTERM,
// SIGINT or SIGHUP).
enum class ProviderStopReason : int64_t { none = 0, userInitiated = 1 };

}  // namespace tovrin
