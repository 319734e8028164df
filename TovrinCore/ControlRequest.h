#pragma once

#include <cstdint>
#include <vector>

#include "TovrinCore/ControlValue.h"

namespace tovrin {

// One call of a control method: the client's number for it (its reply carries the same number),
// the method's number (1 to 21, TovrinFilterXPC::Method) and its arguments in declaration order.
struct ControlRequest {
    uint64_t id = 0;
    uint8_t method = 0;
    std::vector<ControlValue> arguments;

    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

}  // namespace tovrin
