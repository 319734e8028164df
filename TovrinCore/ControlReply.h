#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "TovrinCore/ControlValue.h"

namespace tovrin {

// The answer to one request, matched to it by id: replies may come back in another order than
// the requests. `values` is none when the request was not answered (the filter dropped it, or the
// answer could not be sent), so that a client never waits for a reply that will not come.
struct ControlReply {
    uint64_t id = 0;
    uint8_t method = 0;
    std::optional<std::vector<ControlValue>> values;

    friend bool operator==(const ControlReply&, const ControlReply&) = default;
};

}  // namespace tovrin
