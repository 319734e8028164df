#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "TovrinCore/inspection/ParseOutcome.h"

namespace tovrin {

// Reads the Host header of a plain HTTP/1 request from the first outbound bytes of a TCP flow.
// Stateless: every call gets all bytes gathered so far, from the flow's first byte. Only domain
// names come out: an address literal, an empty value or characters outside the host-name
// alphabet make the request invalid.
struct HTTPHostParser {
    // Only this many bytes are searched; a stream that reaches it without an answer is invalid.
    static constexpr size_t maxHeaderSize = 8192;

    static ParseOutcome<std::string> parse(std::span<const uint8_t> stream);
};

}  // namespace tovrin
