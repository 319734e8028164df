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
    // Only this many bytes are searched: more than common servers take for a request line and its
    // headers (nginx at most about 33 KiB by default, Node 16 KiB; others take more: Apache 100
    // header lines of up to 8190 bytes, Go 1 MiB). A stream that reaches it without an answer is
    // limitReached: a server may still read a Host line past it.
    static constexpr size_t maxHeaderSize = 65536;

    static ParseOutcome<std::string> parse(std::span<const uint8_t> stream);
};

}  // namespace tovrin
