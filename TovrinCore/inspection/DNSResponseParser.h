#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "TovrinCore/inspection/DNSResponse.h"

namespace tovrin {

// Reads the question and the A/AAAA answers of one DNS response message (as carried over UDP,
// without a length prefix). Strict about the header and the structure of every record it walks,
// lenient about content: a structural fault gives nothing, unwanted records are passed over.
// Work is bounded by the limits below whatever the message holds.
struct DNSResponseParser {
    static constexpr int maxAnswers = 64;       // answers read; those after them are left out
    static constexpr int maxPointers = 16;      // compression jumps followed in the question name
    static constexpr int maxLengthBytes = 128;  // length bytes read per answer owner name

    static std::optional<DNSResponse> parse(std::span<const uint8_t> message);
};

}  // namespace tovrin
